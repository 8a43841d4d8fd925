#include "storage/files.h"
