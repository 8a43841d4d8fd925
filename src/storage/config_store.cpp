#include "storage/config_store.h"
