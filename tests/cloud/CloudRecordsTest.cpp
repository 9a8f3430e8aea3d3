/*
 * Checks how the cloud data class turns device items into the JSON bodies it sends, and what goes
 * into its login body. Each body comes from BuildCloudRecord, given a command id, its payload and
 * one fixed time. A user name set through the same call shows up in the alerts built after it.
 * Configuration switches set through the fixture decide whether location fields appear.
 * ParseToken, which reads a login answer, is checked on its own against well-formed, malformed and
 * deeply nested answers.
 */
#include <gtest/gtest.h>

#include "cloud/SL47xx.Data.Phys.Cloud.h"
#include "fakes/ConfigFixture.h"
#include "fakes/TestEnv.h"
#include "model/SL47xx.Data.h"
#include "support/uGlobals.h"

using testenv::Hex;

namespace {

// One fixed moment, so every expected body carries the same time text.
const TDateTime kAt = TDateTime::FromParts(2024, 3, 7, 14, 5, 9);

// An alert payload: code, device time, then the given bytes.
TBytes Alert(uint8_t code, const std::string& rest = "") {
  TBytes p = {code};
  const TBytes t = TGlobals::EncodeDateTime(kAt, false);
  p.insert(p.end(), t.begin(), t.end());
  const TBytes r = Hex(rest);
  p.insert(p.end(), r.begin(), r.end());
  return p;
}

}  // namespace

class CloudRecordsTest : public ConfigFixture {
 protected:
  std::string Body(TCmdID id, const TBytes& payload) {
    const auto r = cloud.BuildCloudRecord(id, payload, kAt);
    return r ? r->body : "<none>";
  }
  TSL47xxDataPhysCloud cloud{nullptr, CONN_CLOUD};
};

TEST_F(CloudRecordsTest, RecordBodiesAsTheServerReadsThem) {
  // Stores the name, which the alerts that follow carry as their Name field.
  cloud.BuildCloudRecord(cmdUserName, TGlobals::String_ToData("Ann"), kAt);
  EXPECT_EQ(cloud.UserName(), "Ann");
  EXPECT_EQ(Body(cmdAlert, Alert(0x12, "00 96 00 E1 00 32 01 2C 00 78")),
            "{\"Time\": \"2024-03-07 14:05:09\",\"Name\": \"Ann\",\"Event\": \"Sealora Passed\",\r\n"
            "\"AlertType\": \"0x12\",\r\n\"LowestPoint\": 1.5,\r\n\"StartPoint\": 2.25,\r\n\"CheckEndPoint\": 0.5,\r\n"
            "\"FailPoint\": 3,\r\n\"Samples\": 120\r\n}");
  EXPECT_EQ(Body(cmdAlert, Alert(0x11)), "{\"Time\": \"2024-03-07 14:05:09\",\"Name\": \"Ann\",\"Event\": \"SEALORA START\"}");
  EXPECT_EQ(Body(cmdAlert, Alert(0x14)), "{\"Time\": \"2024-03-07 14:05:09\",\"Name\": \"Ann\",\"Alert\": \"Over Breathing\"}");
  // The pressure text is trimmed of its spaces before it goes in as a number.
  EXPECT_EQ(Body(cmdPressure, TGlobals::String_ToData(" 153 ")), "{\"Time\": \"2024-03-07 14:05:09\",\"Pressure\": 153}");
  // The history record text gets its closing brace added.
  EXPECT_EQ(Body(cmdHistoryRecord, TGlobals::String_ToData("{\"Time\": \"x\",\r\n\"CRCCorrect\": \"True\"")),
            "{\"Time\": \"x\",\r\n\"CRCCorrect\": \"True\"}");
  const auto pressure = cloud.BuildCloudRecord(cmdPressure, TGlobals::String_ToData("1"), kAt);
  ASSERT_TRUE(pressure);
  EXPECT_EQ(pressure->path, "/records");
  // Pressures may be joined into an array, while alerts are sent alone.
  EXPECT_TRUE(pressure->isArray);
  EXPECT_FALSE(cloud.BuildCloudRecord(cmdAlert, Alert(0x11), kAt)->isArray);

  // Nothing for: an impact, LED states, a short alert, a short check result, an empty wearer, other items.
  for (const TBytes& p : {Alert(0x22), Alert(0x55), Hex("12 00 00"), Alert(0x13, "00 96")})
    EXPECT_EQ(Body(cmdAlert, p), "<none>") << testenv::ToHex(p);
  EXPECT_EQ(Body(cmdBatteryLevel, Hex("04")), "<none>");
  // An empty name removes the Name field from later alerts.
  cloud.BuildCloudRecord(cmdUserName, {}, kAt);
  EXPECT_EQ(Body(cmdAlert, Alert(0x11)), "{\"Time\": \"2024-03-07 14:05:09\",\"Event\": \"SEALORA START\"}");
}

TEST_F(CloudRecordsTest, LocationOnlyWhenSwitchedOnAndZeroUntilKnown) {
  Configuration().SetUseCloud(true);
  // Both switches must be on; until SetLocation is called, both fields are 0.
  Configuration().SetCloudSendLocation(true);
  EXPECT_EQ(Body(cmdAlert, Alert(0x11)),
            "{\"Time\": \"2024-03-07 14:05:09\",\"Latitude\": 0,\"Longitude\": 0,\"Event\": \"SEALORA START\"}");
  cloud.SetLocation(52.52, -13.405);
  EXPECT_EQ(Body(cmdAlert, Alert(0x15)),
            "{\"Time\": \"2024-03-07 14:05:09\",\"Latitude\": 52.52,\"Longitude\": -13.405,\"Alert\": \"Double Breathe\"}");
  // Switching the cloud off drops the location fields even though the location switch is still on.
  Configuration().SetUseCloud(false);
  EXPECT_EQ(Body(cmdAlert, Alert(0x11)), "{\"Time\": \"2024-03-07 14:05:09\",\"Event\": \"SEALORA START\"}");
}

TEST_F(CloudRecordsTest, LoginBodyTokenAndAddress) {
  EXPECT_EQ(cloud.GetLoginBody(), "");
  cloud.SetDevice_Type("SL4720");
  cloud.SetDevice_ID("A1B2C3");
  EXPECT_EQ(cloud.GetLoginBody(), "") << "no phone identifier yet";
  cloud.SetPhone_ID("0123ABCD");
  EXPECT_EQ(cloud.GetLoginBody(), "{\"DeviceType\":\"SL4720\",\"DeviceUID\":\"A1B2C3\",\"PhoneUID\":\"0123ABCD\"}");

  // ParseToken takes the first token key in any letter case, in document order, and looks inside
  // nested objects; a number is turned into text, and an object value counts as no token.
  const std::pair<const char*, const char*> tokens[] = {
      {R"({"token":"abc"})", "abc"},
      {R"({"data":{"Token":"deep"},"token":"later"})", "deep"},
      {R"({"TOKEN":42})", "42"},
      {R"({"other":1})", ""},
      {"not json", ""},
      {"", ""},
      {R"({"z":{"token":"first"},"a":{"token":"second"}})", "first"},  // document order, not sorted
      {R"({"Token":{"value":"x"}})", ""},
      {R"({"Token":"abc","rest":[1,2)", ""},  // the whole answer must be JSON
  };
  for (const auto& [body, token] : tokens) EXPECT_EQ(ParseToken(body), token) << body;
  // Hostile nesting is refused, not walked: no stack overflow however deep.
  const std::string deep = std::string(25000, '[') + R"({"Token":"t"})" + std::string(25000, ']');
  // 25000 levels are refused while 60 are walked, so the depth limit lies between the two.
  EXPECT_EQ(ParseToken(deep), "");
  const std::string shallow = std::string(60, '[') + R"({"Token":"t"})" + std::string(60, ']');
  EXPECT_EQ(ParseToken(shallow), "t");

  Configuration().SetCloudAddress("https://cloud.example/api/");
  // DeviceID gives the configured address without its trailing slash.
  EXPECT_EQ(cloud.DeviceID(), "https://cloud.example/api");
  EXPECT_FALSE(cloud.IsConnected());
  EXPECT_TRUE(cloud.IsDiscovering());
}
