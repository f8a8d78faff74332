/*
 * Converts viewer data to JSON through the json_record overloads beside its types.
 */
#include "session_viewer/viewer_data.hpp"

#include "platform/json/json.hpp"

namespace session_viewer {

platform::json::Value to_json_value(const ViewerData& data) { return platform::json::to_value(data); }

}  // namespace session_viewer
