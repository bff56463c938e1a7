#include "utils/result.hpp"

#include <gtest/gtest.h>

namespace korvid {
namespace {

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return Error::format("not a digit: {}", c);
    return c - '0';
}

Result<int> sum_of_digits(char a, char b)
{
    auto const first = TRY(parse_digit(a));
    auto const second = TRY(parse_digit(b));
    return first + second;
}

Result<void> require_digit(char c)
{
    TRY(parse_digit(c));
    return {};
}

TEST(Result, TryPropagatesTheFirstError)
{
    EXPECT_EQ(sum_of_digits('3', '4').value(), 7);
    auto const failed = sum_of_digits('3', 'x');
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "not a digit: x");
    EXPECT_TRUE(require_digit('1').has_value());
    EXPECT_EQ(require_digit('y').error().message(), "not a digit: y");
}

// A kind travels with the error through TRY and is read back only as the enumeration it was
// given as, so two libraries' kinds with the same number never pass for each other.
enum class DiskFailure { Full, ReadOnly };
enum class NetFailure { Refused, TimedOut };

Result<void> write_to(bool read_only)
{
    if (read_only)
        return Error("cannot write").with_kind(DiskFailure::ReadOnly).caused_by("mounted read-only");
    return {};
}

Result<void> save(bool read_only)
{
    TRY(write_to(read_only));
    return {};
}

TEST(Result, AKindIsReadBackAsTheEnumerationItWasGivenAs)
{
    auto const failed = save(true);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().kind<DiskFailure>(), DiskFailure::ReadOnly);
    EXPECT_EQ(failed.error().kind<NetFailure>(), std::nullopt); // TimedOut has the same number
    EXPECT_EQ(failed.error().chain_text(), "cannot write: mounted read-only");
    EXPECT_EQ(Error("plain").kind<DiskFailure>(), std::nullopt);
    EXPECT_NE(Error("x").with_kind(DiskFailure::Full), Error("x"));
}

// A result with an error type of its own goes through the same TRY.
struct Shortfall {
    std::size_t needed;
};

Result<std::size_t, Shortfall> take(std::size_t available, std::size_t wanted)
{
    if (wanted > available)
        return Shortfall { wanted - available };
    return available - wanted;
}

Result<void, Shortfall> take_twice(std::size_t available, std::size_t wanted)
{
    auto const left = TRY(take(available, wanted));
    TRY(take(left, wanted));
    return {};
}

TEST(Result, TryPropagatesTypedErrors)
{
    EXPECT_TRUE(take_twice(10, 5).has_value());
    auto const short_once = take_twice(10, 6);
    ASSERT_TRUE(short_once.is_error());
    EXPECT_EQ(short_once.error().needed, 2u);
    EXPECT_EQ(take_twice(3, 4).error().needed, 1u);
}

TEST(Result, StringValuesAreNotMistakenForErrors)
{
    Result<std::string> text = std::string("plain");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text.value(), "plain");
    Result<std::string> from_literal = "literal";
    EXPECT_EQ(from_literal.value(), "literal");
}

}
}
