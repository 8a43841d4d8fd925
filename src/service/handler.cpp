#include "service/handler.h"
