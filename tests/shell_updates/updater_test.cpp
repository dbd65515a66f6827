/*
 * Tests the updater against a fake update server, with a temporary folder standing in for the
 * installation. An update goes from check(), which reads the manifest, to download_and_install(),
 * which verifies the package and swaps the program and its module together;
 * finish_interrupted_update() completes or undoes a swap that was cut short. The tests compare
 * file contents and the folder's listing afterwards, so a half-done swap or a leftover staged file
 * shows up. Stopping a stalled check and the signature check on its own are tested at the end.
 */
#include "desktop/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/updates.hpp"
#include "common/text.hpp"
#include "fakes/fake_update_server.hpp"
#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::desktop {

using vexora_studio::check_within;
namespace {

namespace fs = std::filesystem;
using kestrin::fakes::FakeUpdateServer;

// The expected folder listings and one expected error below spell this name out, so a change here
// has to be made there too.
constexpr const char* kModule = "libvexora-window.so";

// The program and its window's module as a package holds them.
std::string package_of(const std::string& program, const std::string& module) {
  return pack_update_package({{"vexora-studio", program}, {kModule, module}});
}

// The fixture plays an installation of version 0.0.97 with one companion file. Every test gets a
// fresh folder and a fresh server.
class UpdaterTest : public ::testing::Test {
 protected:
  // The two files get different modes, so an install that gave both the same mode would be
  // noticed. The modes are set explicitly because those of a newly created file depend on the
  // umask.
  void SetUp() override {
    target_ = tmp_ / "vexora-studio";
    module_ = tmp_ / kModule;
    std::ofstream(target_) << "#!/bin/sh\necho old\n";
    fs::permissions(target_, static_cast<fs::perms>(0750));
    std::ofstream(module_) << "old module";
    fs::permissions(module_, static_cast<fs::perms>(0644));
  }

  // The running version is fixed at 0.0.97, and the versions in the tests are chosen around it. An
  // empty key is enough for check(), which does not need one; download_and_install() refuses to go
  // on without it.
  Updater updater(std::string pubkey, bool allow_http = true) const {
    UpdaterSettings s;
    s.endpoints = {server_.manifest_url()};
    s.pubkey = std::move(pubkey);
    s.allow_loopback_http = allow_http;
    s.target = target_;
    s.companions = {kModule};
    return Updater(s, "0.0.97");
  }

  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  kestrin::test::TempDir tmp_{"updater"};
  fs::path target_;
  fs::path module_;
  FakeUpdateServer server_;
};

TEST_F(UpdaterTest, OffersOnlyANewerVersionForThisPlatform) {
  struct Case {
    std::string offered;
    std::string platform;
    bool expect_update;
    std::string expect_error;  // part of the error text; empty: no error
  };
  // The comparison follows version order, not text: a leading "v" is accepted, and 0.0.97-rc.1 is
  // a pre-release that comes before 0.0.97, so it is not offered. A manifest without this
  // platform, or with an unreadable version, is an error and not merely "no update".
  const Case cases[] = {
      {"0.0.98", platform_key(), true, ""},
      {"v0.1.0", platform_key(), true, ""},
      {"0.0.97", platform_key(), false, ""},
      {"0.0.96", platform_key(), false, ""},
      {"0.0.97-rc.1", platform_key(), false, ""},
      {"0.0.98", "windows-x86_64", false, "platform `" + platform_key() + "` was not found"},
      {"not-a-version", platform_key(), false, "version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + " for " + c.platform);
    server_.offer(c.offered, "new program", c.platform);
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is an update. An equal or older version gives a successful check with an empty
    // inner value.
    auto got = updater("").check({});
    if (!c.expect_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.expect_error), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_EQ(got->has_value(), c.expect_update);
    if (c.expect_update) {
      // The version is passed on as the manifest wrote it, so "v0.1.0" keeps its "v".
      EXPECT_EQ((*got)->version, c.offered);
      EXPECT_EQ((*got)->current_version, "0.0.97");
      EXPECT_EQ((*got)->url, server_.package_url());
      EXPECT_EQ((*got)->notes, "Faster starts");
      EXPECT_EQ((*got)->pub_date, "2026-12-01T10:00:00Z");
    }
  }
}

TEST_F(UpdaterTest, NothingOfferedAndFailingEndpoints) {
  // Status 204 means that the server has nothing to offer, which is a successful check with no
  // update.
  server_.set_manifest_status(204);
  auto none = updater("").check({});
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  server_.set_manifest_status(503);
  auto failed = updater("").check({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("503 Service Unavailable"), std::string::npos) << failed.error();

  // A later endpoint stands in for one that fails.
  server_.set_manifest_status(200);
  UpdaterSettings s;
  // Endpoints are tried in order. Nothing is expected to answer at the first address, so the offer
  // must come from the second.
  s.endpoints = {"http://127.0.0.1:9/manifest", server_.manifest_url()};
  s.allow_loopback_http = true;
  auto second = Updater(s, "0.0.97").check({});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->has_value());

  // Plain http is asked nothing unless the installation allows it for the loopback host.
  s.allow_loopback_http = false;
  // Both endpoints are plain http, so with the permission withdrawn neither is left to ask.
  auto plain = Updater(s, "0.0.97").check({});
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().find("the update endpoint address is not https"), std::string::npos)
      << plain.error();
  // The permission covers only the loopback host; plain http to any other host is still refused.
  s.endpoints = {"http://updates.example.com/manifest"};
  s.allow_loopback_http = true;
  EXPECT_FALSE(Updater(s, "0.0.97").check({}).has_value());
  // The three requests are the 204, the 503 and the one that the second endpoint answered. The
  // refused plain http checks have sent nothing here.
  EXPECT_EQ(server_.http().requests().size(), 3u);
}

TEST_F(UpdaterTest, InstallsTheProgramAndItsModuleTogetherKeepingTheirModes) {
  const std::string program = "#!/bin/sh\necho new\n";
  const std::string package = package_of(program, "new module");
  server_.offer("0.0.98", package);
  // The key has to be the server's own, because the install verifies the package's signature with
  // it.
  auto u = updater(server_.public_key_base64());
  auto found = u.check({});
  ASSERT_TRUE(found.has_value() && found->has_value());
  size_t received = 0;
  std::optional<uint64_t> announced;
  bool done = false;
  // The first callback gets the size of each piece, not a running total, so the test adds them up;
  // the sum and the announced total must both equal the package's size.
  auto installed = u.download_and_install(
      **found,
      [&](size_t n, std::optional<uint64_t> total) {
        received += n;
        announced = total;
      },
      [&] { done = true; }, {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(kestrin::test::slurp_file(target_), program);
  EXPECT_EQ(kestrin::test::slurp_file(module_), "new module");
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(announced, package.size());
  EXPECT_TRUE(done);
  for (const auto& [file, mode] : {std::pair{target_, 0750u}, std::pair{module_, 0644u}}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits: a regular file with mode 0750 has st_mode 0100750, and
    // 0750 is left.
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  }
  // Nothing but the two files is left in their folder.
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"libvexora-window.so", "vexora-studio"}));
}

// Where a swap was cut, as each cut leaves the folder: before its record, only staged files are
// there and the next start removes them; from the record on, the next start finishes the swap and
// says when the running program was the old one.
TEST_F(UpdaterTest, ASwapCutShortIsUndoneOrFinishedAtTheNextStart) {
  // What is staged and whether the record is there; a file whose staged copy was renamed after the
  // record was written is the new one already.
  struct Case {
    std::string cut;
    bool program_staged, module_staged, record;
  };
  const std::string old_program = kestrin::test::slurp_file(target_);
  // The cases follow the order of a swap: stage the program, stage the module, write the record,
  // rename the program, rename the module, remove the record.
  const Case cases[] = {
      {"while staging", true, false, false},          {"before the record", true, true, false},
      {"after the record", true, true, true},         {"between the renames", false, true, true},
      {"before the record went", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    // With a record present, a missing staged copy means that its rename already happened. In
    // "between the renames" the program is therefore new while the module is still old and staged.
    const bool program_new = c.record && !c.program_staged;
    const bool module_new = c.record && !c.module_staged;
    // All cases share one folder, so both files are written afresh each time.
    std::ofstream(target_, std::ios::trunc) << (program_new ? "new program" : old_program);
    std::ofstream(module_, std::ios::trunc) << (module_new ? "new module" : "old module");
    if (c.program_staged)
      std::ofstream(tmp_ / staged_update_name("vexora-studio")) << "new program";
    if (c.module_staged) std::ofstream(tmp_ / staged_update_name(kModule)) << "new module";
    // The record lists the names of the files to swap, one to a line.
    if (c.record) std::ofstream(tmp_ / kUpdateRecordName) << "vexora-studio\n" << kModule << "\n";
    auto finished = finish_interrupted_update(target_, {kModule});
    // An error and the answer false are different things: false is a normal result that says the
    // running program needs no restart for the new files.
    ASSERT_TRUE(finished.has_value()) << finished.error();
    // The running program is the old one only where its new file was still staged.
    EXPECT_EQ(*finished, c.record && c.program_staged);
    // The record alone decides the outcome. Without it both files stay old, even if both were
    // fully staged; with it both end up new, even if one had been renamed before the cut.
    EXPECT_EQ(kestrin::test::slurp_file(target_), c.record ? "new program" : old_program);
    EXPECT_EQ(kestrin::test::slurp_file(module_), c.record ? "new module" : "old module");
    // The staged copies and the record must be gone too, or the following start would find them
    // again.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"libvexora-window.so", "vexora-studio"}));
  }
}

TEST_F(UpdaterTest, RefusesWhatItCannotTrustAndLeavesTheProgramAlone) {
  const std::string before = kestrin::test::slurp_file(target_);
  // The fields with a default stand last, so a case lists only the values up to the last one it
  // needs.
  struct Case {
    std::string name;
    std::string pubkey;
    bool bad_signature;
    bool allow_http;
    std::string expect_error;
    // Tells whether the refusal comes before or after the package is fetched. A missing or
    // malformed key, a plain http address and a version that is not newer are refused before it; a
    // wrong signature or wrong contents can only be found once the package is there.
    bool downloads;
    // The version the package was signed for, where the manifest claims another one.
    std::string signed_version = "";
    // The version handed to the download, where it is not the one the check found.
    std::string asked_version = "";
    // Where the manifest says the package is; empty: the server's own loopback address.
    std::string package_url = "";
    // What the package holds; empty: the program and its module.
    std::string package = "";
  };
  const std::string key = server_.public_key_base64();
  // Every case passes the check, since the server always offers 0.0.98, and must then fail in the
  // install. The signature covers the version as well as the bytes, so a package signed for 0.0.90
  // or 0.0.99 does not verify as 0.0.98. The last three packages are properly signed and are
  // refused for what they hold.
  const Case cases[] = {
      {"no key", "", false, true, "no public key is configured", false},
      {"bad signature", key, true, true, "signature does not match", true},
      {"other key", FakeUpdateServer::other_public_key_base64(), false, true,
       "signature does not match", true},
      {"key not base64", "not base64!", false, true, "public key is not base64", false},
      {"plain http package", key, false, true, "not https", false, "", "",
       "http://updates.example.com/package"},
      // An older signed package whose manifest claims a newer version: the signature holds the
      // version it was made for.
      {"older package offered as newer", key, false, true, "signature does not match", true,
       "0.0.90"},
      {"signed for a later version than offered", key, false, true, "signature does not match",
       true, "0.0.99"},
      {"older version", key, false, true, "0.0.96 is not newer than the running 0.0.97", false, "",
       "0.0.96"},
      {"same version", key, false, true, "is not newer than the running", false, "", "0.0.97"},
      // An earlier package format: the program alone, which would leave its module behind.
      {"the program alone", key, false, true, "is not in this program's package format", true, "",
       "", "", "#!/bin/sh\necho new\n"},
      {"no module", key, false, true, "does not hold libvexora-window.so", true, "", "", "",
       pack_update_package({{"vexora-studio", "new"}})},
      {"a file the installation lacks", key, false, true,
       "holds files that this installation does not have", true, "", "", "",
       pack_update_package({{"vexora-studio", "new"}, {kModule, "m"}, {"extra", "x"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These settings stay on the server from case to case, so each one is set every time, also
    // where the case leaves it at its default.
    server_.set_bad_signature(c.bad_signature);
    server_.set_signed_version(c.signed_version);
    server_.set_package_url(c.package_url);
    server_.offer("0.0.98", c.package.empty() ? package_of("new", "new module") : c.package);
    const size_t downloads = server_.package_downloads();
    auto u = updater(c.pubkey, c.allow_http);
    auto found = u.check({});
    ASSERT_TRUE(found.has_value() && found->has_value());
    // check() would not return an older or equal version, so it is put in by hand to show that the
    // install compares versions itself.
    if (!c.asked_version.empty()) (*found)->version = c.asked_version;
    auto installed = u.download_and_install(**found, {}, {}, {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.expect_error), std::string::npos) << installed.error();
    // The download count grows over the cases, so only its change since the start of this case is
    // compared.
    EXPECT_EQ(server_.package_downloads() > downloads, c.downloads);
    EXPECT_EQ(kestrin::test::slurp_file(target_), before);
    EXPECT_EQ(kestrin::test::slurp_file(module_), "old module");
    // A refusal after the download must leave no staged file or record behind, or the next start
    // would find it.
    EXPECT_EQ(folder_entries(), (std::vector<std::string>{"libvexora-window.so", "vexora-studio"}));
  }
}

// The limit of ten minutes is far longer than the test should take, so a prompt return comes from
// the stop request and not from the timeout. The first check begins with the stop already
// requested.
TEST_F(UpdaterTest, AStoppedStartGivesUpAStalledCheck) {
  server_.set_slow_manifest(true);
  std::stop_source stopping;
  stopping.request_stop();
  EXPECT_FALSE(check_within(updater(""), std::chrono::minutes(10), stopping.get_token()));
  std::stop_source later;
  std::jthread stopper([&] {
    // Waiting for a stalled request at the server keeps the stop from being asked for before any
    // check has got that far. The thread is joined at the end of the test, before the stop source
    // it refers to is destroyed.
    server_.http().wait_for_stalls(1);
    later.request_stop();
  });
  EXPECT_FALSE(check_within(updater(""), std::chrono::minutes(10), later.get_token()));
}

TEST(SignatureTest, AcceptsTheRawAndTheDerKeyAndNothingElse) {
  // RFC 8032, test 2: a one-byte message.
  const std::string pub_hex = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  const std::string sig_hex =
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
  // Turns each pair of hex digits into one byte, so "3d40" gives the two bytes 0x3d and 0x40. The
  // text must have an even number of digits.
  auto bytes = [](const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
  };
  const std::string raw_key = kestrin::base64_encode(bytes(pub_hex));
  // SubjectPublicKeyInfo: the Ed25519 algorithm identifier, then the key.
  const std::string der_key = kestrin::base64_encode(bytes("302a300506032b6570032100" + pub_hex));
  const std::string sig = kestrin::base64_encode(bytes(sig_hex));
  const std::string message = "\x72";

  EXPECT_TRUE(verify_signature(message, sig, raw_key).has_value());
  EXPECT_TRUE(verify_signature(message, sig, der_key).has_value());
  // A key read from a file often ends in a newline, and it must still be accepted.
  EXPECT_TRUE(verify_signature(message, sig, raw_key + "\n").has_value());
  EXPECT_FALSE(verify_signature("\x73", sig, raw_key).has_value());
  // The first 40 base64 characters decode to 30 bytes, while an Ed25519 signature has 64.
  EXPECT_FALSE(verify_signature(message, sig.substr(0, 40), raw_key).has_value());
  // One byte short of the 32 that a raw key needs, and not the longer form either.
  EXPECT_FALSE(verify_signature(message, sig, kestrin::base64_encode(bytes(pub_hex).substr(0, 31)))
                   .has_value());
}

}  // namespace
}  // namespace vexora_studio::desktop
