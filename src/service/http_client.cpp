#include "service/http_client.h"
