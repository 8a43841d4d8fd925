#include "desktop/self_test.h"
