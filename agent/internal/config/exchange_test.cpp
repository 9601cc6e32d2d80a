#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/internal/config/atomic_config.h"
#include "agent/internal/config/test_support.h"
#include "qor/build_info.h"

namespace agent::config {
namespace {

using testing::ReadFile;
using namespace std::chrono_literals;

// 2026-12-20T21:30:57+03:00
const TimePoint kModified = TimePoint{} + 1797791457s;

class ExchangeTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    // The base class goes first: it enters the temporary directory, clears the settings'
    // environment variables and fixes the time zone. NewConfig must not see the developer's own
    // environment, and the +03:00 in the expected texts depends on that zone.
    SettingsTest::SetUp();
    cfg_ = NewConfig(nullptr, Path("config.yml"));
    AgentConfig c = cfg_->GetSettings();
    // Replaces the time the config was created with, which would differ on every run.
    c.Info.Modified = kModified;
    cfg_->UpdateSettings(c);
  }
  IConfigPtr cfg_;
};

// Deliberately incomplete JSON: it ends after the comma that follows the head, and each test
// appends its own "settings" part and the closing brace.
const std::string kHead =
    R"({"head":{"source":{"product":"QORA","name":"some_name","version":"some_version"},)"
    R"("meta_version":"1.1.0","modified":"2026-12-20T21:30:57+03:00"},)";

// Compares the whole template, so key order counts: info and items are sorted, while within an
// item title comes before type and default. log_level is the enum case and has no default.
TEST_F(ExchangeTest, TemplateDocument) {
  auto got = cfg_->GetScheme();
  ASSERT_TRUE(got);
  // The qoru_port piece uses the delimiter R"j( because its title ends in a parenthesis followed
  // by a quote, which would close a plain raw string too early.
  const std::string want =
      std::string(R"({"info":{"modified":"2026-12-20T21:30:57+03:00","product":{"name":"QORA"},"version":"1.1.0"},)") +
      R"("items":{)"
      R"("dynamic_data_timeout_in_sec":{"title":"Периодичность отправки данных мониторинга dynamic","type":"int","default":1200},)"
      R"("log_depth_in_days":{"title":"Глубина хранения логов в днях","type":"int","default":30},)"
      R"("log_depth_in_mb":{"title":"Глубина хранения логов в мегабайтах","type":"int","default":100},)"
      R"("log_level":{"title":"Уровень логирования","type":{"base":"enum","values":["debug","warn","info"]}},)"
      R"("qor_mqtt_host":{"title":"Адрес сервера","type":"string","default":")" +
      qor::build::kDefaultMqttHost +
      R"("},"qor_mqtt_port":{"title":"Порт сервера","type":"int","default":8883},)"
      R"("qor_reg_host":{"title":"Адрес сервера авторизации","type":"string","default":")" +
      qor::build::kDefaultRegHost +
      R"("},"qora_port":{"title":"Порт агента для бизнес-приложений","type":"int","default":5050},)"
      R"j("qoru_port":{"title":"Порт агента для обновителя(апдейтера)","type":"int","default":5051},)j"
      R"("static_data_timeout_in_sec":{"title":"Периодичность отправки данных мониторинга static","type":"int","default":86400}}})";
  EXPECT_EQ(*got, want);
}

// Changes live values first, then expects the template to show the declared defaults all the same:
// qora_port stays 5050 although the setting is now 1.
TEST_F(ExchangeTest, TemplateDescribesTheDeclarationNotTheValues) {
  AgentConfig c = cfg_->GetSettings();
  c.QORAPort = 1;
  c.LogMaxAge = 7;
  cfg_->UpdateSettings(c);
  auto doc = nlohmann::json::parse(*cfg_->GetScheme());
  EXPECT_EQ(doc["items"]["qora_port"]["default"], 5050);
  EXPECT_EQ(doc["items"]["log_depth_in_mb"]["default"], 100);
  EXPECT_EQ(doc["items"].size(), 10u);
}

// Each setting is wrapped in an object with "value", and the keys are sorted. log_depth_in_mb is
// 50 here but 100 in the template, since this document carries the current value and the template
// the declared default.
TEST_F(ExchangeTest, FullDocument) {
  auto got = cfg_->AsByteArray();
  ASSERT_TRUE(got);
  const std::string want = kHead + R"("settings":{)"
                                   R"("dynamic_data_timeout_in_sec":{"value":1200},)"
                                   R"("log_depth_in_days":{"value":30},)"
                                   R"("log_depth_in_mb":{"value":50},)"
                                   R"("log_level":{"value":"debug"},)"
                                   R"("qor_mqtt_host":{"value":")" +
                           qor::build::kDefaultMqttHost +
                           R"("},"qor_mqtt_port":{"value":8883},)"
                           R"("qor_reg_host":{"value":")" +
                           qor::build::kDefaultRegHost +
                           R"("},"qora_port":{"value":5050},)"
                           R"("qoru_port":{"value":5051},)"
                           R"("static_data_timeout_in_sec":{"value":86400}}})";
  EXPECT_EQ(*got, want);
}

// The same values as in the full document, but unwrapped and in declaration order, so qora_port
// comes first instead of dynamic_data_timeout_in_sec.
TEST_F(ExchangeTest, ShortDocument) {
  auto got = cfg_->AsByteArrayLite();
  ASSERT_TRUE(got);
  const std::string want = kHead + R"("settings":{"qora_port":5050,"qoru_port":5051,"qor_mqtt_host":")" +
                           qor::build::kDefaultMqttHost + R"(","qor_mqtt_port":8883,"qor_reg_host":")" +
                           qor::build::kDefaultRegHost +
                           R"(","log_level":"debug","log_depth_in_days":30,"log_depth_in_mb":50,)"
                           R"("static_data_timeout_in_sec":86400,"dynamic_data_timeout_in_sec":1200}})";
  EXPECT_EQ(*got, want);
}

TEST_F(ExchangeTest, PeerEscapingAndFractionalTimes) {
  AgentConfig c = cfg_->GetSettings();
  c.QORRegHost = "https://a.example/?x=1&y=<2>";
  c.Info.Modified = kModified + 500ms;
  cfg_->UpdateSettings(c);
  const std::string doc = *cfg_->AsByteArrayLite();
  EXPECT_NE(doc.find(R"("qor_reg_host":"https://a.example/?x=1\u0026y=\u003c2\u003e")"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("modified":"2026-12-20T21:30:57.5+03:00")"), std::string::npos) << doc;
}

TEST_F(ExchangeTest, ImportingTheOwnExportsGivesTheSameSettings) {
  AgentConfig c = cfg_->GetSettings();
  c.QORAPort = 6001;
  c.QORMqqtHost = "mqtts://other.example";
  c.LogLevel = "warn";
  cfg_->UpdateSettings(c);
  // Both forms run on the same config. The second pass starts from the result of the first, which
  // differs from c only in the modification time.
  for (bool lite : {false, true}) {
    SCOPED_TRACE(lite);
    const std::string doc = lite ? *cfg_->AsByteArrayLite() : *cfg_->AsByteArray();
    // Rounded down to the second, so that an import time without a fraction does not look earlier
    // than the start of the import.
    auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(lite ? cfg_->FromByteArrayLite(doc) : cfg_->FromByteArray(doc));
    AgentConfig got = cfg_->GetSettings();
    EXPECT_GE(got.Info.Modified, before);
    // The import sets its own time, so that field is levelled out before everything else is
    // compared.
    got.Info.Modified = c.Info.Modified;
    EXPECT_EQ(got, c);
    // Decoding the file as well proves that the import was saved and not just kept in memory.
    auto onDisk = decodeYAML(ReadFile(Path("config.yml")));
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->QORAPort, 6001);
    EXPECT_EQ(onDisk->LogLevel, "warn");
  }
}

TEST_F(ExchangeTest, ImportReplacesEverythingButKeepsLocalFilesAndKeys) {
  ::setenv("QORA_STORAGE_SECRET", "local-secret", 1);
  cfg_ = NewConfig(nullptr, Path("config.yml"));
  AgentConfig c = cfg_->GetSettings();
  c.LogFileName = "/var/log/mine.log";
  cfg_->UpdateSettings(c);

  const std::string doc = R"({"settings":{
      "qoru_port":{"value":5051.0},
      "qor_mqtt_host":{"value":"mqtts://b.example"},
      "qor_mqtt_port":{"value":8884},
      "qor_reg_host":{"value":"https://r.example"},
      "static_data_timeout_in_sec":{"value":null},
      "dynamic_data_timeout_in_sec":"not wrapped",
      "log_level":{"other":"x"},
      "log_depth_in_days":{"value":1e3},
      "file":{"value":"/tmp/evil.log"},
      "storage":{"value":{"file":"/tmp/evil.db"}},
      "LogFileName":{"value":"/tmp/evil2.log"},
      "Secret":{"value":"platform-secret"}}})";
  ASSERT_TRUE(cfg_->FromByteArray(doc));
  AgentConfig got = cfg_->GetSettings();
  EXPECT_EQ(got.QORAPort, 0);  // absent
  EXPECT_EQ(got.QORUPort, 5051);
  EXPECT_EQ(got.QORMqqtHost, "mqtts://b.example");
  EXPECT_EQ(got.QORMqqtPort, 8884);
  EXPECT_EQ(got.QORRegHost, "https://r.example");
  EXPECT_EQ(got.StaticTimeout, 0);   // null
  EXPECT_EQ(got.DynamicTimeout, 0);  // not wrapped
  EXPECT_EQ(got.LogLevel, "");       // without "value"
  EXPECT_EQ(got.LogMaxSize, 1000);
  EXPECT_EQ(got.LogFileName, "/var/log/mine.log");
  EXPECT_EQ(got.Storage.FileName, "/etc/qor/agent/storage.db");
  EXPECT_EQ(got.Storage.Secret, "local-secret");
  EXPECT_EQ(got.SentryDSN, qor::build::kSentryDSN);
  EXPECT_EQ(got.Info.Product.Name, "QORA");
  const std::string file = ReadFile(Path("config.yml"));
  EXPECT_EQ(file.find("qora_port"), std::string::npos) << file;
  EXPECT_NE(file.find("/var/log/mine.log"), std::string::npos) << file;
}

// The messages are compared in full, as the wording is part of what the platform sees. The case
// with a valid qora_port and a wrong log_level matters most: the first value is already decoded
// when the second fails, and still must not reach the settings. 3000000000 is whole but above the
// 32-bit limit of 2147483647.
TEST_F(ExchangeTest, FullImportErrorsChangeNothing) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "не удалось распарсить json: unexpected end of JSON input"},
      {R"({"settings":)", "не удалось распарсить json: unexpected end of JSON input"},
      {"[1]", "не удалось распарсить json: json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"{}", "ошибка в unwrapSettings: поле 'settings' отсутствует в структуре"},
      {"null", "ошибка в unwrapSettings: поле 'settings' отсутствует в структуре"},
      {R"({"settings":5})", "ошибка в unwrapSettings: поле 'settings' должно быть объектом"},
      {R"({"settings":null})", "ошибка в unwrapSettings: поле 'settings' должно быть объектом"},
      {R"({"settings":{"qora_port":{"value":"abc"}}})",
       "ошибка в unwrapSettings: unmarshal в поле qora_port: json: cannot unmarshal string into Go value of type int32"},
      {R"({"settings":{"qora_port":{"value":5.5}}})",
       "ошибка в unwrapSettings: unmarshal в поле qora_port: json: cannot unmarshal number 5.5 into Go value of type int32"},
      {R"({"settings":{"qor_mqtt_port":{"value":3000000000}}})",
       "ошибка в unwrapSettings: unmarshal в поле qor_mqtt_port: json: cannot unmarshal number 3000000000 into Go value "
       "of type int32"},
      {R"({"settings":{"qora_port":{"value":1},"log_level":{"value":true}}})",
       "ошибка в unwrapSettings: unmarshal в поле log_level: json: cannot unmarshal bool into Go value of type string"},
      {R"({"settings":{"qor_mqtt_host":{"value":{"a":1}}}})",
       "ошибка в unwrapSettings: unmarshal в поле qor_mqtt_host: json: cannot unmarshal object into Go value of type "
       "string"},
      {R"({"settings":{"qora_port":{"value":1e400}}})", "не удалось распарсить json: number overflow parsing '1e400'"},
  };
  // Taken once before the loop, so a change left behind by one case would also fail the cases
  // after it.
  const AgentConfig before = cfg_->GetSettings();
  const std::string fileBefore = ReadFile(Path("config.yml"));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto st = cfg_->FromByteArray(tc.doc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.want);
    EXPECT_EQ(cfg_->GetSettings(), before);
    EXPECT_EQ(ReadFile(Path("config.yml")), fileBefore);
  }
  // For a plain syntax error only the start is compared, since the rest is the JSON library's own
  // wording.
  auto st = cfg_->FromByteArray("{oops}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("не удалось распарсить json: ", 0), 0u);
}

TEST_F(ExchangeTest, ShortImportMatchesKeysIgnoringCase) {
  ASSERT_TRUE(cfg_->FromByteArrayLite(
      R"({"head":{},"Settings":{"QORA_PORT":1,"qora_port":2,"Log_Level":"info","log_depth_in_mb":null,"unknown":[1],)"
      R"("qor_mqtt_host":"mqtts://b.example","QOR_MQTT_PORT":8883,"qor_reg_host":"https://r.example"}})"));
  AgentConfig got = cfg_->GetSettings();
  EXPECT_EQ(got.QORAPort, 2);  // later key wins
  EXPECT_EQ(got.LogLevel, "info");
  EXPECT_EQ(got.QORMqqtPort, 8883);
  EXPECT_EQ(got.LogMaxAge, 0);
  EXPECT_EQ(got.QORUPort, 0);
  EXPECT_EQ(got.Storage.FileName, "/etc/qor/agent/storage.db");
}

// Here the messages name the full path of the setting, unlike those of the full form. "7" is valid
// JSON but not a record, so it fails in decoding and not in parsing.
TEST_F(ExchangeTest, ShortImportErrorsChangeNothing) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {"", "не удалось распарсить json: unexpected end of JSON input"},
      {"7", "не удалось распарсить json: json: cannot unmarshal number into Go value of type config.configOutput"},
      {R"({"settings":"x"})",
       "не удалось распарсить json: json: cannot unmarshal string into Go struct field configOutput.settings of type "
       "config.AgentConfig"},
      {R"({"settings":{"qora_port":"abc"}})",
       "не удалось распарсить json: json: cannot unmarshal string into Go struct field configOutput.settings.qora_port "
       "of type int32"},
      {R"({"settings":{"qoru_port":1.5}})",
       "не удалось распарсить json: json: cannot unmarshal number 1.5 into Go struct field configOutput.settings.qoru_port "
       "of type int32"},
      {R"({"settings":{"qoru_port":-1e400}})", "не удалось распарсить json: number overflow parsing '-1e400'"},
  };
  const AgentConfig before = cfg_->GetSettings();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto st = cfg_->FromByteArrayLite(tc.doc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.want);
    EXPECT_EQ(cfg_->GetSettings(), before);
  }
}

// An import that would leave the device without its broker or registration address cuts it off
// from the platform for good: it is refused as a whole.
TEST_F(ExchangeTest, ImportWithoutTheWayBackToThePlatformIsRefused) {
  const std::string host = R"("qor_mqtt_host":{"value":"mqtts://b.example"})";
  const std::string port = R"("qor_mqtt_port":{"value":8883})";
  const std::string reg = R"("qor_reg_host":{"value":"https://r.example"})";
  const std::string rest = R"("qora_port":{"value":6000})";
  auto full = [](const std::vector<std::string>& items) {
    std::string doc = R"({"settings":{)";
    for (size_t i = 0; i < items.size(); ++i) doc += (i ? "," : "") + items[i];
    return doc + "}}";
  };
  struct Case {
    bool lite;
    std::string doc;
    std::string missing;
  } cases[] = {
      {false, full({port, reg, rest}), "не задан параметр связи с платформой: qor_mqtt_host"},
      {false, full({host, reg, rest}), "не задан параметр связи с платформой: qor_mqtt_port"},
      {false, full({host, port, rest}), "не задан параметр связи с платформой: qor_reg_host"},
      {false, full({R"("qor_mqtt_host":{"value":null})", port, reg}), "не задан параметр связи с платформой: qor_mqtt_host"},
      {false, full({host, R"("qor_mqtt_port":{"other":8883})", reg}), "не задан параметр связи с платформой: qor_mqtt_port"},
      {false, full({host, port, R"("qor_reg_host":"https://r.example")"}), "не задан параметр связи с платформой: qor_reg_host"},
      {false, full({R"("qor_mqtt_host":{"value":""})", R"("qor_mqtt_port":{"value":0})", reg}),
       "не заданы параметры связи с платформой: qor_mqtt_host, qor_mqtt_port"},
      {false, full({rest}), "не заданы параметры связи с платформой: qor_mqtt_host, qor_mqtt_port, qor_reg_host"},
      {true, R"({"settings":{"qor_mqtt_host":"mqtts://b.example","qor_mqtt_port":8883,"qora_port":1}})",
       "не задан параметр связи с платформой: qor_reg_host"},
      {true, R"({"settings":{"qor_mqtt_host":null,"qor_mqtt_port":8883,"qor_reg_host":"https://r.example"}})",
       "не задан параметр связи с платформой: qor_mqtt_host"},
  };
  const AgentConfig before = cfg_->GetSettings();
  ASSERT_TRUE(cfg_->Save());
  const std::string fileBefore = ReadFile(Path("config.yml"));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto st = tc.lite ? cfg_->FromByteArrayLite(tc.doc) : cfg_->FromByteArray(tc.doc);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), tc.missing);
    EXPECT_EQ(cfg_->GetSettings(), before);
    EXPECT_EQ(ReadFile(Path("config.yml")), fileBefore);
  }
  // With all three the rest of the document still follows the zero rule.
  ASSERT_TRUE(cfg_->FromByteArray(full({host, port, reg})));
  EXPECT_EQ(cfg_->GetSettings().QORAPort, 0);
  EXPECT_NE(ReadFile(Path("config.yml")), fileBefore);
}

// The epoch must come out as year 1 with "Z", not as 1970 with the local offset.
TEST(FormatTimeTest, ZeroTimeIsWrittenAsOurPeersDo) { EXPECT_EQ(FormatTime(TimePoint{}), "0001-01-01T00:00:00Z"); }

// The assignment goes through to_json. The count guards against a local or secret field slipping
// into the exchanged list.
TEST(SettingsJSONTest, PlainJSONHasTheTenSettingsOnly) {
  nlohmann::json j = DefaultConfig();
  EXPECT_EQ(j.size(), 10u);
  EXPECT_EQ(j["qora_port"], 5050);
  EXPECT_FALSE(j.contains("Secret"));
}

}  // namespace
}  // namespace agent::config
