/*
 * Pins down the record readers shared by the governance checks: which of two alternative keys is
 * read, how tools, labels and record kinds are recognised, how RFC 3339 times become UTC seconds,
 * and when two records count as the same. Most tests are tables of JSON texts parsed with parsed()
 * and run through one or two readers, with SCOPED_TRACE naming the failing row. A recurring rule
 * is that a present but non-string first key does not fall back to the second.
 */
#include "governance/records/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/value.h"
#include "platform/rfc3339.h"

namespace telmir::governance {
namespace {

// Flags a parse failure with the text and the parser's error.
json::Record parsed(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error();
  return *r;
}

// The second key is read only when the first is absent. A non-string or null first value yields
// nothing, an empty string counts as present, and non-object roots yield nothing.
TEST(StringKeyRule, SecondSpellingOnlyWhenFirstIsAbsent) {
  struct Case {
    const char* record;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"a":"x","b":"y"})", "x"},
      {R"({"b":"y"})", "y"},
      {R"({"a":1,"b":"y"})", std::nullopt},
      {R"({"a":null,"b":"y"})", std::nullopt},
      {R"({"a":"","b":"y"})", ""},
      {R"({"b":2})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = parsed(c.record);
    auto got = string_key(r->root(), "a", "b");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected);
  }
}

// A non-string original_tool gives "unknown" without trying tool_name, while an empty
// original_tool is returned as is.
TEST(ToolKey, FallsBackToToolNameOnlyWhenOriginalToolIsMissing) {
  struct Case {
    const char* record;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"original_tool":"read_file","tool_name":"other"})", "read_file"},
      {R"({"tool_name":"write_file"})", "write_file"},
      {R"({"original_tool":7,"tool_name":"write_file"})", "unknown"},
      {R"({"original_tool":null})", "unknown"},
      {R"({"tool_name":["x"]})", "unknown"},
      {R"({})", "unknown"},
      {R"({"original_tool":""})", ""},
      {R"(42)", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(tool_key(parsed(c.record)->root()), c.expected);
  }
}

// Lower-case t and z and a space separator are accepted, and fractional digits are dropped.
// Offsets are subtracted, so 10:15+02:00 and 02:45-05:30 both give 08:15Z. Second 60 rolls into
// the next minute, and times before the epoch clamp to 0. Missing zones, compact offsets, hour 24
// and surrounding spaces are rejected.
TEST(RecordTimestamp, AcceptsTheRfc3339FormsAndConvertsToUtcSeconds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"2026-03-01T08:15:00Z", 1772352900},
      {"2026-03-01t08:15:00z", 1772352900},
      {"2026-03-01 08:15:00Z", 1772352900},
      {"2026-03-01T08:15:00.999999999999Z", 1772352900},
      {"2026-03-01T10:15:00+02:00", 1772352900},
      {"2026-03-01T02:45:00-05:30", 1772352900},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", 0},
      {"1970-01-01T00:30:00+01:00", 0},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T08:60:00Z", std::nullopt},
      {"2026-13-01T08:15:00Z", std::nullopt},
      {"2026-03-01T08:15:00", std::nullopt},
      {"2026-03-01T08:15:00.Z", std::nullopt},
      {"2026-03-01T08:15:00+0200", std::nullopt},
      {"2026-03-01T08:15:00+24:00", std::nullopt},
      {"2026-03-01T08:15:00Z ", std::nullopt},
      {" 2026-03-01T08:15:00Z", std::nullopt},
      {"2026-03-01_08:15:00Z", std::nullopt},
      {"2026-3-01T08:15:00Z", std::nullopt},
      {"2026-03-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    json::Node record = json::Node::object();
    record.set("timestamp_utc", c.text);
    EXPECT_EQ(record_timestamp(json::freeze(record)->root()), c.expected);
  }
}

// A present timestamp_utc that is numeric or unparsable gives nothing rather than reading
// timestamp.
TEST(RecordTimestamp, ReadsTimestampOnlyWhenTimestampUtcIsAbsent) {
  struct Case {
    const char* record;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {R"({"timestamp":"2000-01-01T00:00:00Z"})", 946684800},
      {R"({"timestamp_utc":"2026-03-01T08:15:00Z","timestamp":"2000-01-01T00:00:00Z"})",
       1772352900},
      {R"({"timestamp_utc":946684800,"timestamp":"2000-01-01T00:00:00Z"})", std::nullopt},
      {R"({"timestamp_utc":"yesterday","timestamp":"2000-01-01T00:00:00Z"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(record_timestamp(parsed(c.record)->root()), c.expected);
  }
}

// epoch_seconds is UTC, 13:45 minus 5:30 giving 08:15Z, while the offset is kept as 19800 seconds
// and the .25 fraction as 250000000 nanoseconds.
TEST(RecordTime, KeepsTheOffsetAndTheFraction) {
  auto r = parsed(R"({"timestamp_utc":"2026-03-01T13:45:00.25+05:30"})");
  auto t = record_time(r->root());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->epoch_seconds, 1772352900);
  EXPECT_EQ(t->offset_seconds, 5 * 3600 + 30 * 60);
  EXPECT_EQ(t->nanoseconds, 250000000u);
}

// Milliseconds are truncated toward earlier time, so -1 prints the last millisecond before the
// epoch. The round trip keeps 123 ms as nanoseconds.
TEST(Rfc3339Format, WritesMillisecondsTruncatedWithZ) {
  EXPECT_EQ(platform::format_rfc3339_utc_millis(1772352900999), "2026-03-01T08:15:00.999Z");
  EXPECT_EQ(platform::format_rfc3339_utc_millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(platform::format_rfc3339_utc_millis(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(platform::format_rfc3339_utc_seconds(1709164800), "2024-02-29T00:00:00Z");
  auto back = platform::parse_rfc3339(platform::format_rfc3339_utc_millis(1772352900123));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->epoch_seconds, 1772352900);
  EXPECT_EQ(back->nanoseconds, 123000000u);
}

// Hash text compares case-sensitively, and the text "7" differs from the number 7. Records with no
// text hash on both sides count as the same, and each pair is checked in both orders.
TEST(SameHashRule, EqualTextHashesOrNoHashOnEitherSide) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"record_hash":"sha256:aa"})", R"({"record_hash":"sha256:aa","x":1})", true},
      {R"({"record_hash":"sha256:aa"})", R"({"record_hash":"sha256:AA"})", false},
      {R"({"x":1})", R"({"y":2})", true},
      {R"({"record_hash":null})", R"({"record_hash":7})", true},
      {R"({"record_hash":"sha256:aa"})", R"({})", false},
      {R"({"record_hash":"7"})", R"({"record_hash":7})", false},
      {R"([1])", R"({})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(same_record(parsed(c.a)->root(), parsed(c.b)->root()), c.same);
    EXPECT_EQ(same_record(parsed(c.b)->root(), parsed(c.a)->root()), c.same);
  }
}

// Matching is exact and case-sensitive. A decision needs policy_decision ALLOW or DENY exactly.
// Approval and revocation are read from event_type only, while configuration changes match the
// listed texts in either event_type or record_type.
TEST(RecordKinds, AreRecognisedByExactTexts) {
  struct Case {
    const char* record;
    bool decision, approval, revocation, configuration, mediated;
  };
  const Case cases[] = {
      {R"({"policy_decision":"ALLOW"})", true, false, false, false, false},
      {R"({"policy_decision":"DENY","record_type":"mediated_decision"})", true, false, false, false,
       true},
      {R"({"policy_decision":"allow"})", false, false, false, false, false},
      {R"({"policy_decision":"ALLOW "})", false, false, false, false, false},
      {R"({"policy_decision":1})", false, false, false, false, false},
      {R"({"record_type":"mediated_decision"})", false, false, false, false, true},
      {R"({"record_type":"Mediated_decision"})", false, false, false, false, false},
      {R"({"event_type":"opaque_artifact_approval"})", false, true, false, false, false},
      {R"({"event_type":"opaque_artifact_revocation"})", false, false, true, false, false},
      {R"({"record_type":"opaque_artifact_approval"})", false, false, false, false, false},
      {R"({"event_type":"classifier_reload"})", false, false, false, true, false},
      {R"({"event_type":"proxy_capability_registry_update"})", false, false, false, true, false},
      {R"({"record_type":"classifier_change"})", false, false, false, true, false},
      {R"({"event_type":"proxy_started","record_type":"classifier"})", false, false, false, false,
       false},
      {R"({"event_type":5,"record_type":"classifier"})", false, false, false, false, false},
      {R"({"event_type":"Classifier_reload"})", false, false, false, false, false},
      {R"(["policy_decision","ALLOW"])", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const json::Record record = parsed(c.record);
    const json::Value& v = record->root();
    EXPECT_EQ(is_decision_record(v), c.decision);
    EXPECT_EQ(is_approval_event(v), c.approval);
    EXPECT_EQ(is_revocation_event(v), c.revocation);
    EXPECT_EQ(is_configuration_change(v), c.configuration);
    EXPECT_EQ(is_mediated_decision(v), c.mediated);
  }
}

// The label is category, then action_type, then "unknown". A present non-string category, even
// null, is rendered as compact JSON and blocks the fallback, and a non-object classification gives
// "unknown".
TEST(SharedReaders, CategoryLabelPrefersCategoryAndRendersNonStrings) {
  struct Case {
    const char* record;
    const char* label;
  } cases[] = {
      {R"({"classification": {"category": "read", "action_type": "write"}})", "read"},
      {R"({"classification": {"action_type": "write", "confidence_tier": "high"}})", "write"},
      {R"({"classification": {"confidence_tier": "high"}})", "unknown"},
      {R"({"classification": {"category": 3}})", "3"},
      {R"({"classification": {"category": null, "action_type": "write"}})", "null"},
      {R"({"classification": {"category": {"a": [1, true]}}})", R"({"a":[1,true]})"},
      {R"({"classification": "read"})", "unknown"},
      {R"({})", "unknown"},
      {R"([1])", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(category_label(parsed(c.record)->root()), c.label);
  }
}

// A non-string first key returns an empty kind, no operator and no reference without consulting
// the second. A missing or non-string policy_decision becomes "UNKNOWN", and lowercase "allow" is
// returned unchanged.
TEST(SharedReaders, AlternativeKeysFallBackOnlyWhenTheFirstIsAbsent) {
  struct Case {
    const char* record;
    const char* kind;
    std::optional<std::string> op;
    std::optional<std::string> reference;
    const char* decision;
    const char* rule;
  } cases[] = {
      {R"({"event_type": "e", "record_type": "r", "approving_operator": "a", "operator": "o",
           "approval_event_id": "x", "approval_id": "y", "policy_decision": "allow",
           "matched_rule": "m"})",
       "e", "a", "x", "allow", "m"},
      {R"({"record_type": "r", "operator": "o", "approval_id": "y"})", "r", "o", "y", "UNKNOWN",
       ""},
      {R"({"event_type": 1, "record_type": "r", "approving_operator": null, "operator": "o",
           "approval_event_id": 2, "approval_id": "y", "policy_decision": 1, "matched_rule": 2})",
       "", std::nullopt, std::nullopt, "UNKNOWN", ""},
      {R"("text")", "", std::nullopt, std::nullopt, "UNKNOWN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const json::Record r = parsed(c.record);
    EXPECT_EQ(event_kind(r->root()), c.kind);
    EXPECT_EQ(approving_operator(r->root()), c.op);
    EXPECT_EQ(approval_reference(r->root()), c.reference);
    EXPECT_EQ(decision_label(r->root()), c.decision);
    EXPECT_EQ(matched_rule(r->root()).value_or(""), c.rule);
  }
}

// Unlike is_approval_event, these read the event kind, so record_type counts when event_type is
// absent, but a numeric event_type blocks it.
TEST(SharedReaders, ApprovalAndRevocationAreRecognisedByEventKind) {
  EXPECT_TRUE(is_approval_kind(parsed(R"({"record_type": "opaque_artifact_approval"})")->root()));
  EXPECT_FALSE(is_approval_kind(
      parsed(R"({"event_type": 5, "record_type": "opaque_artifact_approval"})")->root()));
  EXPECT_TRUE(
      is_revocation_kind(parsed(R"({"event_type": "opaque_artifact_revocation"})")->root()));
  EXPECT_FALSE(is_revocation_kind(parsed(R"({"event_type": "opaque_artifact_approval"})")->root()));
}

// The hour is taken as written before the offset is removed. 23:30-02:00 reports 23 although the
// UTC time is 01:30 the next day, and a pre-epoch time reports 22 while its timestamp clamps to 0.
TEST(SharedReaders, RecordHourIsTheHourAsWrittenInItsOwnOffset) {
  struct Case {
    const char* record;
    std::optional<int> hour;
    std::optional<std::uint64_t> timestamp;
  } cases[] = {
      // 2024-05-02T01:30:00Z
      {R"({"timestamp_utc": "2024-05-01 23:30:00-02:00"})", 23, 1714613400},
      {R"({"timestamp_utc": "2024-05-01T03:30:00+05:00"})", 3, 1714516200},
      {R"({"timestamp_utc": "2024-05-01t03:30:00.999Z"})", 3, 1714534200},
      {R"({"timestamp": "2024-05-01T07:00:00Z"})", 7, 1714546800},
      {R"({"timestamp_utc": 5, "timestamp": "2024-05-01T07:00:00Z"})", std::nullopt, std::nullopt},
      {R"({"timestamp_utc": "1969-12-31T22:00:00Z"})", 22, 0},
      {R"({"timestamp_utc": "2024-05-01"})", std::nullopt, std::nullopt},
      {R"({})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const json::Record r = parsed(c.record);
    EXPECT_EQ(record_hour(r->root()), c.hour);
    EXPECT_EQ(record_timestamp(r->root()), c.timestamp);
  }
}

// Only the _or_tier reader consults confidence_tier, as a third key after category and
// action_type. A numeric tier renders as "2", and a null category still wins.
TEST(SharedReaders, CategoryLabelOrTierAddsTheConfidenceTierAsThirdKey) {
  struct Case {
    const char* record;
    const char* category;
    const char* with_tier;
  } cases[] = {
      {R"({"classification": {"category": "read", "confidence_tier": "high"}})", "read", "read"},
      {R"({"classification": {"action_type": "write", "confidence_tier": "high"}})", "write",
       "write"},
      {R"({"classification": {"confidence_tier": "high"}})", "unknown", "high"},
      {R"({"classification": {"confidence_tier": 2}})", "unknown", "2"},
      {R"({"classification": {"category": null, "confidence_tier": "high"}})", "null", "null"},
      {R"({"classification": {}})", "unknown", "unknown"},
      {R"({"classification": ["confidence_tier"]})", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const json::Record r = parsed(c.record);
    EXPECT_EQ(category_label(r->root()), c.category);
    EXPECT_EQ(category_label_or_tier(r->root()), c.with_tier);
  }
}

}  // namespace
}  // namespace telmir::governance
