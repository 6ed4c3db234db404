#include "zizaru/setup_helper/files.hpp"
