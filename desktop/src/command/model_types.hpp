// The model records the bridge's bodies take and give.
#pragma once

#include "model/page_records.hpp"
#include "model/records.hpp"
