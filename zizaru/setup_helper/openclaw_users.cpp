#include "zizaru/setup_helper/openclaw_users.hpp"
