#pragma once
// Small helpers shared by the endpoint handlers.

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "elmavor/testserver/store.h"

namespace elmavor::testserver {

void reply_json(httplib::Response& response, int status, const nlohmann::json& body);

// Runs `work`, turning a Refusal into its status and "error", a bad value into 400 and
// anything else into 500.
void guarded(httplib::Response& response, const std::function<void()>& work);

// The signed-in account of the request's bearer token, else a 401 refusal.
Account signed_in(Store& store, const httplib::Request& request);
std::string bearer(const httplib::Request& request);

// The JSON object of a POST body (an empty body counts as {}), else a 400 refusal. Bodies
// are held to the nesting cap of all outside JSON.
nlohmann::json json_body(const httplib::Request& request);

// A decimal integer query value; `fallback` when absent, a 400 refusal when malformed.
std::int64_t integer_param(const httplib::Request& request, const char* key, std::int64_t fallback);

}  // namespace elmavor::testserver
