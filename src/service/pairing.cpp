#include "service/runtime.h"
#include "service/handler.h"
