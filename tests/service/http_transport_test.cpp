#include <gtest/gtest.h>

#include "service/http_client.h"
#include "service/http_server.h"

TEST(Smoke, Builds) {}
