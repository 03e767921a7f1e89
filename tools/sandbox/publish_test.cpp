// The development keys and the provisioning values stay in step: a document published with
// the sandbox's signing key and blob key opens and is trusted with what the program embeds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "appconfig/doc.h"
#include "base/files.h"
#include "provisioning/provisioning.h"

namespace {

namespace fs = std::filesystem;

TEST(Publish, DevelopmentKeysMatchTheProvisioning) {
  const auto values = brae::provisioning::Load();
  ASSERT_TRUE(values.ok()) << values.error().Text();
  const fs::path dir = fs::temp_directory_path() / ("brae-publish-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path doc = dir / "doc.json";
  const fs::path blob = dir / "brae.bin";
  ASSERT_FALSE(brae::base::WriteFileAtomic(
      doc, R"({"api":"https://127.0.0.1:19800","invite":"","mirrors":[],"notice":"测试","serial":3})"));

  for (const char* key : {"config-signing-a.pem", "config-signing-b.pem"}) {
    const std::string command = std::string(BRAE_PUBLISH) + " -doc " + doc.string() + " -key " +
                                BRAE_SANDBOX_KEYS "/" + key + " -blob-key " + BRAE_SANDBOX_KEYS +
                                "/blob.key -out " + blob.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto bytes = brae::base::ReadFile(blob);
    ASSERT_TRUE(bytes.ok());
    const auto opened = brae::appconfig::Open(*bytes, values->blob_key);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(opened->notice, "测试");
    EXPECT_TRUE(brae::appconfig::trusted(*opened, values->trusted_keys).ok()) << key;
  }

  // A key that is not a signing key is refused.
  const std::string wrong = std::string(BRAE_PUBLISH) + " -doc " + doc.string() + " -key " +
                            BRAE_SANDBOX_KEYS "/node-jp-01.key -blob-key " + BRAE_SANDBOX_KEYS +
                            "/blob.key -out " + blob.string() + " 2>/dev/null";
  EXPECT_NE(std::system(wrong.c_str()), 0);
  fs::remove_all(dir);
}

}  // namespace
