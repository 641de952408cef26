/*
 * Runs asUpdateError() with callables that return or throw: a result is handed back, a
 * platform::FileError becomes an updater::UpdateError with the same file and an extended message,
 * and other exceptions pass through.
 */
#include "updater/pass/update_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/files.h"

namespace {

TEST(AsUpdateError, GivesWhatTheWorkReturnsAndTurnsOnlyFileErrorsIntoUpdateErrors) {
  // A unique_ptr can't be copied, so the result has to be moved out.
  EXPECT_EQ(*updater::asUpdateError([] { return std::make_unique<int>(7); }), 7);

  try {
    updater::asUpdateError([]() -> int { throw platform::FileError("a/b.pak", "cannot write"); },
                           "; and more");
    // Without this, a call that threw nothing would pass.
    ADD_FAILURE() << "no exception";
  } catch (const updater::UpdateError& error) {
    EXPECT_EQ(error.file(), "a/b.pak");
    EXPECT_STREQ(error.what(), "cannot write; and more");
  }

  EXPECT_THROW(updater::asUpdateError([] { throw std::runtime_error("other"); }),
               std::runtime_error);
  EXPECT_THROW(updater::asUpdateError([] { throw updater::UpdateError("c", "kept as it is"); }),
               updater::UpdateError);
}

}  // namespace
