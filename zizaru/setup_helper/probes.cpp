#include "zizaru/setup_helper/probes.hpp"
