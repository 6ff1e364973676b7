// Publishes a new sharing device id to the usage statistics: once per id, as the common property
// "tolvik_device_id" and one "$set" event; nothing while statistics are off.
#pragma once

#include <string>

namespace tolvik {

void report_device_id(const std::string& device_id);

}  // namespace tolvik
