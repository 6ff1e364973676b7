// The gofatal fault's lookup of the loaded native library, and its standard-error lines.
#include "shell/test_faults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

#include "platform/loaded_library.hpp"

namespace kvtest {
namespace {

TEST(TestFaults, LoadedLibraryLookupFindsOnlyWhatIsLoaded) {
  auto found = plat::loaded_library_symbol("libc.so.6", "malloc");
  ASSERT_TRUE(std::holds_alternative<void*>(found));
  EXPECT_EQ(std::get<void*>(found), reinterpret_cast<void*>(&::malloc));
  EXPECT_EQ(std::get<plat::LibraryLookupError>(plat::loaded_library_symbol("libc.so.6", "SetStorageDir_C")),
            plat::LibraryLookupError::NoSymbol);
  EXPECT_EQ(std::get<plat::LibraryLookupError>(plat::loaded_library_symbol("libcorravine.so", "SetStorageDir_C")),
            plat::LibraryLookupError::NotLoaded);
  // A name is matched whole, never as a part of another library's name.
  EXPECT_EQ(std::get<plat::LibraryLookupError>(plat::loaded_library_symbol("c.so.6", "malloc")),
            plat::LibraryLookupError::NotLoaded);
}

TEST(TestFaults, GofatalLines) {
  using tolvik::GofatalOutcome;
  EXPECT_EQ(tolvik::gofatal_line(GofatalOutcome::Returned),
            "TOLVIK_TEST_PANIC=gofatal: SetStorageDir_C(0x10) returned: the library recovered the fault");
  EXPECT_EQ(tolvik::gofatal_line(GofatalOutcome::NoExport), "TOLVIK_TEST_PANIC=gofatal: SetStorageDir_C not found");
  EXPECT_EQ(tolvik::gofatal_line(GofatalOutcome::NotLoaded),
            "TOLVIK_TEST_PANIC=gofatal: libcorravine.so is not loaded in this process (not the sharing owner)");
}

}  // namespace
}  // namespace kvtest
