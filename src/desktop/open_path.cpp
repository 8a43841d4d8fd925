#include "desktop/open_path.h"
