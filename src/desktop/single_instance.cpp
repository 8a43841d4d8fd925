#include "desktop/single_instance.h"
