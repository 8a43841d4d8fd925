#include "service/netaddr.h"
