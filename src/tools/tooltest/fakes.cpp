#include "tools/tooltest/fakes.h"
