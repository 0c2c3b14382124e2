#include "elmavor/core/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

#include "elmavor/core/errors.h"
#include "failures.h"

namespace elmavor {
namespace {

using nlohmann::json;

// `levels` arrays inside each other, built without recursion.
json nested_arrays(int levels) {
    json value = json::array();
    for (int i = 1; i < levels; ++i) {
        json outer = json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

TEST(JsonNesting, ParsingStopsBelowTheCap) {
    const auto text = [](int levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    EXPECT_NO_THROW(
        parse_with_nesting_limit(text(JSON_NESTING_LEVELS), JSON_NESTING_LEVELS, "deep"));
    EXPECT_EQ(testing::failure_message([&] {
                  parse_with_nesting_limit(text(JSON_NESTING_LEVELS + 1), JSON_NESTING_LEVELS,
                                           "deep");
              }),
              "deep");
    // Far more levels than a stack could take end as soon as the cap is passed.
    EXPECT_THROW(parse_with_nesting_limit(std::string(1000000, '['), JSON_NESTING_LEVELS, "deep"),
                 InvalidValue);
}

TEST(JsonNesting, DepthOfAValueInMemory) {
    EXPECT_FALSE(nested_deeper_than(json(7), 0));
    EXPECT_TRUE(nested_deeper_than(json::object(), 0));
    EXPECT_FALSE(nested_deeper_than(nested_arrays(32), 32));
    EXPECT_TRUE(nested_deeper_than(nested_arrays(33), 32));
    // Objects count like arrays, and a deep branch is found beside shallow ones.
    const json mixed = {{"a", 1}, {"b", {{"c", nested_arrays(31)}}}, {"d", json::array()}};
    EXPECT_FALSE(nested_deeper_than(mixed, 33));
    EXPECT_TRUE(nested_deeper_than(mixed, 32));
    // A million levels, walked without running out of stack.
    EXPECT_TRUE(nested_deeper_than(nested_arrays(1000000), 32));
}

}  // namespace
}  // namespace elmavor
