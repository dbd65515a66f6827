#include "platform/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>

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

}  // namespace
}  // namespace kestrin::platform
