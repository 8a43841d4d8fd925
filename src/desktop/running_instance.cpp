#include "desktop/running_instance.h"
