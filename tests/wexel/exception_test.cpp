// The exception family: copies keep class, text and remainder; each kind is caught by
// its own handler and by the base handlers, never by a sibling's.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "cd11_exception.h"

namespace {

TEST(Cd11ExceptionTest, ThrownCopyKeepsClassTextAndRemainder) {
    Cd11ChecksumException original("CRC check failed", 5);
    try {
        Cd11ChecksumException copy = original;
        throw copy;  // the reader passes failures on as copies
    } catch (const Cd11Exception& caught) {
        EXPECT_STREQ(caught.what(), "CRC check failed");
        const auto* checksum = dynamic_cast<const Cd11ChecksumException*>(&caught);
        ASSERT_NE(checksum, nullptr);
        EXPECT_EQ(checksum->remainder(), 5u);
    }
    Cd11ChecksumException assigned("other", UINT64_MAX);
    assigned = original;
    EXPECT_EQ(assigned.remainder(), 5u);
    EXPECT_STREQ(assigned.what(), "CRC check failed");
}

// Which handler, tried in the order sibling, own class, base, catches an exception.
enum class Caught { Sibling, Own, Base, None };

template <typename Thrown, typename Sibling>
Caught catchAs(const Thrown& exception) {
    try {
        throw exception;
    } catch (const Sibling&) {
        return Caught::Sibling;
    } catch (const Thrown& own) {
        return std::string(own.what()) == "text" ? Caught::Own : Caught::None;
    } catch (const Cd11Exception&) {
        return Caught::Base;
    } catch (...) {
        return Caught::None;
    }
}

TEST(Cd11ExceptionTest, KindsAreNotCaughtByEachOther) {
    EXPECT_EQ((catchAs<Cd11TimeoutException, Cd11SocketErrorException>(Cd11TimeoutException("text"))), Caught::Own);
    EXPECT_EQ((catchAs<Cd11SocketErrorException, Cd11TimeoutException>(Cd11SocketErrorException("text"))), Caught::Own);
    EXPECT_EQ((catchAs<Cd11EOFException, Cd11TimeoutException>(Cd11EOFException("text"))), Caught::Own);
    EXPECT_EQ((catchAs<Cd11ChecksumException, Cd11AuthSignatureException>(Cd11ChecksumException("text", 1))),
              Caught::Own);
    EXPECT_EQ((catchAs<Cd11AuthSignatureException, Cd11ChecksumException>(Cd11AuthSignatureException("text"))),
              Caught::Own);

    // Every kind reaches a handler of the base class and of std::runtime_error.
    auto reachesBases = [](auto exception) {
        try {
            throw exception;
        } catch (const Cd11Exception& base) {
            try {
                throw;
            } catch (const std::runtime_error& root) {
                return std::string(root.what()) == "text" && std::string(base.what()) == "text";
            }
        } catch (...) {}
        return false;
    };
    EXPECT_TRUE(reachesBases(Cd11AuthSignatureException("text")));
    EXPECT_TRUE(reachesBases(Cd11ChecksumException("text", 7)));
    EXPECT_TRUE(reachesBases(Cd11EOFException("text")));
    EXPECT_TRUE(reachesBases(Cd11TimeoutException("text")));
    EXPECT_TRUE(reachesBases(Cd11SocketErrorException("text")));
}

}  // namespace
