#include "service/runtime.h"
