// The engine record that `listen` builds from the listener's settings.
#include <kalto/kalto.hpp>

#include <gtest/gtest.h>

namespace {

using kalto::HttpListenerSettings;

// These stubs are never called; they only make the settings non-null, so that the matching engine
// slots get filled.
void onRequest(kalto::Request) {}
void onResponse(kalto::Request) {}
void onUpgrade(kalto::Request, std::string_view) {}
void onFinish(http_settings_s *) {}

// Leaves every optional setting unset, so each expected value below is a default. engineSettings
// is called directly, which avoids listen's half-second pause and needs no free port.
TEST(EngineSettings, OnlyOnRequestSetGivesDefaults) {
  HttpListenerSettings settings{.port = 4000, .on_request = onRequest};
  http_settings_s e = kalto::engineSettings(settings);
  // The slot holds the layer's callback and not onRequest itself, which the layer calls later
  // through the listener.
  EXPECT_EQ(e.on_request, &kalto::theOneAndOnlyRequestCallBack);
  EXPECT_EQ(e.on_upgrade, nullptr);
  EXPECT_EQ(e.on_response, nullptr);
  EXPECT_EQ(e.on_finish, nullptr);
  EXPECT_EQ(e.udata, nullptr);
  EXPECT_EQ(e.public_folder, nullptr);
  EXPECT_EQ(e.public_folder_length, 0u);
  EXPECT_EQ(e.max_header_size, 32768u);
  EXPECT_EQ(e.max_body_size, 52428800u);
  EXPECT_EQ(e.max_clients, 0);
  EXPECT_EQ(e.tls, nullptr);
  EXPECT_EQ(e.reserved1, 0);
  EXPECT_EQ(e.reserved2, 0);
  EXPECT_EQ(e.reserved3, 0);
  EXPECT_EQ(e.ws_max_msg_size, 0u);
  EXPECT_EQ(e.timeout, 5);
  EXPECT_EQ(e.ws_timeout, 0);
  EXPECT_EQ(e.log, 0);
  EXPECT_EQ(e.is_client, 0);
}

TEST(EngineSettings, SetValuesGoOnUnchanged) {
  // A static array gives the text a known address to compare with and the NUL byte that the
  // public_folder setting requires.
  static constexpr char folder[] = "src/public";
  // Only the addresses of these two integers matter: they stand for opaque pointers that are
  // passed or held back, never read.
  int tls_context = 0;
  int udata = 0;
  HttpListenerSettings settings{
      .port = 4000,
      .on_request = onRequest,
      .on_response = onResponse,
      .on_upgrade = onUpgrade,
      .on_finish = onFinish,
      .udata = &udata,
      .public_folder = std::string_view(folder),
      .max_clients = 100000,
      .max_body_size = 0,
      .timeout = 0,
      .log = true,
      .ws_timeout = 40,
      .ws_max_msg_size = 262144,
      .tls = kalto::tls{.fio_tls = &tls_context},
  };
  http_settings_s e = kalto::engineSettings(settings);
  EXPECT_EQ(e.on_request, &kalto::theOneAndOnlyRequestCallBack);
  EXPECT_EQ(e.on_upgrade, &kalto::theOneAndOnlyUpgradeCallBack);
  EXPECT_EQ(e.on_response, &kalto::theOneAndOnlyResponseCallBack);
  EXPECT_EQ(e.on_finish, &kalto::theOneAndOnlyFinishCallBack);
  EXPECT_EQ(e.udata, nullptr) << "udata stays with the layer";
  // Compares addresses, not characters, so it fails if the name is ever copied on the way.
  EXPECT_EQ(e.public_folder, folder);
  // The ten characters of "src/public", without the terminating NUL that the array also holds.
  EXPECT_EQ(e.public_folder_length, 10u);
  EXPECT_EQ(e.max_header_size, 32768u);
  // Zero is the telling value here: a test for truth instead of presence would turn it into
  // 52428800.
  EXPECT_EQ(e.max_body_size, 0u) << "a set zero is not replaced";
  EXPECT_EQ(e.max_clients, 100000);
  EXPECT_EQ(e.tls, &tls_context);
  // The setting was 262144, yet the record carries 0, because the layer does not pass this one on.
  EXPECT_EQ(e.ws_max_msg_size, 0u) << "left to the engine's default";
  EXPECT_EQ(e.timeout, 0) << "a set zero is not replaced";
  EXPECT_EQ(e.ws_timeout, 40);
  // The bool setting arrives as the number 1 in the engine's one-byte field.
  EXPECT_EQ(e.log, 1);
  EXPECT_EQ(e.is_client, 0);
}

} // namespace
