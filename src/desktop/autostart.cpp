#include "desktop/autostart.h"
