#include "zizaru/setup_helper/dispatch.hpp"
