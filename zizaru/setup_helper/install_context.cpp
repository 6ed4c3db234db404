#include "zizaru/setup_helper/install_context.hpp"
