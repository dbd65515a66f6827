#include "platform/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/run_kestrind.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::platform {
namespace {

TEST(DynamicLibraryTest, OpensALibraryAndFindsItsSymbolsUntilClosed) {
  // The system's maths library, found on the loader's own search path.
  auto library = DynamicLibrary::open("libm.so.6");
  ASSERT_TRUE(library) << library.error().display();
  auto cosine = library->symbol("cos");
  ASSERT_TRUE(cosine) << cosine.error().display();
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cosine)(0.0), 1.0);

  auto missing = library->symbol("no_such_symbol_here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("no_such_symbol_here"), std::string::npos)
      << missing.error().display();

  DynamicLibrary moved = std::move(*library);
  EXPECT_FALSE(library->is_open());
  EXPECT_FALSE(library->symbol("cos"));
  EXPECT_TRUE(moved.symbol("cos"));
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_FALSE(moved.symbol("cos"));
}

TEST(DynamicLibraryTest, AFileThatIsNoLibraryFailsWithTheSystemsReasonAndItsPath) {
  for (const char* path : {"/nonexistent/libnothing.so", "/etc/passwd"}) {
    auto library = DynamicLibrary::open(path);
    ASSERT_FALSE(library) << path;
    EXPECT_NE(library.error().display().find(path), std::string::npos) << library.error().display();
  }
  EXPECT_EQ(dynamic_library_file_name("vexora-window"), "libvexora-window.so");
}

// A section is read from the file alone (here this test's own file, whose compiler note every
// build carries); a file cut short or no library at all is an error that names it, never a read
// past its end.
TEST(DynamicLibraryTest, ReadsASectionFromTheFileWithoutOpeningIt) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  auto note = read_library_section(self, ".comment", 4096);
  ASSERT_TRUE(note) << note.error().display();
  ASSERT_TRUE(note->has_value());
  EXPECT_NE((*note)->find("GCC"), std::string::npos) << **note;
  auto none = read_library_section(self, "no_such_section", 4096);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(read_library_section(self, ".comment", 2));

  test::TempDir dir;
  const std::string bytes = test::slurp_file(self);
  for (size_t keep : {size_t{10}, size_t{100}, bytes.size() / 2}) {
    std::ofstream(dir / "cut", std::ios::binary | std::ios::trunc) << bytes.substr(0, keep);
    auto cut = read_library_section(dir / "cut", ".comment", 4096);
    ASSERT_FALSE(cut) << keep;
    EXPECT_NE(cut.error().display().find((dir / "cut").string()), std::string::npos);
  }
  EXPECT_FALSE(read_library_section("/etc/passwd", ".comment", 4096));
}

}  // namespace
}  // namespace kestrin::platform
