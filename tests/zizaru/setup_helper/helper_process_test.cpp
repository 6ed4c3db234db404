// The built binary answering setup-helper requests as a child process.
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
