/*
 * Tests that a Binder accepts only command bodies whose C++ signatures agree with their described
 * rows, and that bound bodies decode their arguments correctly. Rows are built by small helpers,
 * bodies are attached with bind, and take hands over the finished entries or reports what is
 * amiss. The first test collects the registration errors, the second runs the entries with JSON
 * arguments. A small Context with a Counter stands for application state that a body can ask for
 * besides its arguments.
 */
#include "lib/commands/binder.hpp"
#include "lib/interface/types.hpp"
#include "settings/settings_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvid::commands {

namespace {
struct Counter {
    int calls { 0 };
};
// The pointer may be null, which means that the state is not managed. One test starts that way and
// fills it in later.
struct Context {
    Counter* counter { nullptr };
};
}

// This specialisation is what allows a body to take Managed<Counter>. The binder gets the state
// from the context through find, and an error returned there becomes the command's answer.
template<>
struct ManagedState<Counter> {
    static Result<Counter*> find(Context& context, std::string_view command)
    {
        if (!context.counter)
            return Error::format("state not managed for field `counter` on command `{}`", command);
        return context.counter;
    }
};

// Ties the C++ enum to its described type, so a body that takes settings::LogLevel can be compared
// with a row that declares `LogLevel`. It has to be declared before a binder first uses it.
template<>
struct Described<settings::LogLevel> {
    static TypeRef describe(interface::TypeMap& m) { return interface::types::log_level(m); }
};

namespace testing {
namespace {

using namespace interface::notation;
using interface::CommandArgument;
using Shape = CommandResult::Shape;

// Fills a description with what these tests vary: name, arguments and result. The other fields are
// left false or empty.
CommandDescription row(std::string name, std::vector<CommandArgument> arguments, CommandResult result)
{
    return { false, std::move(name), std::move(arguments), std::move(result), {}, std::nullopt, std::nullopt };
}
// The three result helpers keep shape and types in step: ValueOrError carries a value type and an
// error type, Value only the first, Nothing neither.
CommandResult unit_or_error() { return { Shape::ValueOrError, unit(), string() }; }
CommandResult value(TypeRef type) { return { Shape::Value, std::move(type), std::nullopt }; }
CommandResult nothing() { return { Shape::Nothing, std::nullopt, std::nullopt }; }

std::string misfit(std::vector<CommandDescription> const& rows, std::function<void(Binder<Context>&)> const& bind)
{
    // Each call gets a new binder, since bodies left over from an earlier case would count as
    // second bodies.
    Binder<Context> binder(std::make_shared<Context>(), rows);
    try {
        bind(binder);
        // take belongs inside the try block: that a row has no body can only be known once binding
        // is over.
        binder.take();
    } catch (std::logic_error const& error) {
        return error.what();
    }
    return "fits";
}

TEST(CommandBinder, ABodyThatDoesNotFitItsRowStopsTheRegistration)
{
    interface::TypeMap types;
    std::vector<CommandDescription> const rows {
        row("set_volume", { { "provider_id", string() }, { "volume", f32() } }, unit_or_error()),
        row("set_level", { { "level", interface::types::log_level(types) } }, unit_or_error()),
        row("pick", { { "limit", nullable(usize()) } }, value(list_of(string()))),
        row("forget", {}, nothing()),
    };
    auto const ok_volume = [](Binder<Context>& b) { b.bind("set_volume", [](std::string, float) -> Result<void> { return {}; }); };
    auto const others = [](Binder<Context>& b) {
        b.bind("set_level", [](settings::LogLevel) -> Result<void> { return {}; });
        // The row declares a single argument although this body has two parameters: managed state
        // is not counted as an argument and needs no entry in the row.
        b.bind("pick", [](std::optional<std::uint64_t>, Managed<Counter>) { return std::vector<std::string>(); });
        b.bind("forget", [] {});
    };
    struct Case {
        char const* what;
        std::function<void(Binder<Context>&)> bind;
        char const* expected;
    };
    // Many cases bind just one row and leave the others empty, yet expect that row's own misfit. A
    // mismatch must therefore be reported ahead of any missing body. The texts are compared whole,
    // including the spelling of the C++ types.
    Case const cases[] = {
        { "all fit", [&](Binder<Context>& b) { ok_volume(b); others(b); }, "fits" },
        { "arity", [&](Binder<Context>& b) { b.bind("set_volume", [](std::string) -> Result<void> { return {}; }); },
            "command `set_volume`: the body takes 1 argument(s), the description declares 2" },
        { "primitive kind", [&](Binder<Context>& b) { b.bind("set_volume", [](std::string, double) -> Result<void> { return {}; }); },
            "command `set_volume`: argument `volume` is described as f32, the body takes double" },
        { "named type", [&](Binder<Context>& b) { b.bind("set_level", [](std::string) -> Result<void> { return {}; }); },
            "command `set_level`: argument `level` is described as `LogLevel`, the body takes std::string" },
        { "nullable needs optional", [&](Binder<Context>& b) { b.bind("pick", [](std::uint64_t) { return std::vector<std::string>(); }); },
            "command `pick`: argument `limit` is described as nullable usize, the body takes std::uint64_t" },
        { "value or error needs a Result", [&](Binder<Context>& b) { b.bind("set_volume", [](std::string, float) {}); },
            "command `set_volume`: the body answers void, the description declares unit or error" },
        { "a plain value is no Result", [&](Binder<Context>& b) {
             // The list inside would fit the row, but the row promises a plain value that can't
             // fail, so wrapping it in a Result is already a mismatch.
             b.bind("pick", [](std::optional<std::uint64_t>) -> Result<std::vector<std::string>> { return std::vector<std::string>(); });
         },
            "command `pick`: the body answers Result<std::vector<std::string>>, the description declares list of string" },
        { "nothing is void", [&](Binder<Context>& b) { b.bind("forget", []() -> Result<void> { return {}; }); },
            "command `forget`: the body answers Result<void>, the description declares nothing" },
        { "unknown row", [&](Binder<Context>& b) { b.bind("set_colour", [] {}); }, "command `set_colour`: the body has no description" },
        { "second body", [&](Binder<Context>& b) { ok_volume(b); ok_volume(b); },
            "command `set_volume`: the description has a second body" },
        { "row without body", [&](Binder<Context>& b) { others(b); }, "command `set_volume`: the description has no body" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(misfit(rows, c.bind), c.expected) << c.what;
}

TEST(CommandBinder, ArgumentsDecodeByPositionUnderTheRowsKeys)
{
    interface::TypeMap types;
    std::vector<CommandDescription> const rows {
        row("set_volume", { { "provider_id", string() }, { "volume", f32() } }, unit_or_error()),
        row("pick", { { "limit", nullable(usize()) } }, value(list_of(string()))),
    };
    Counter counter;
    // Shared with the binder and left without a counter for now, so the test can supply the state
    // after the bodies are bound.
    auto context = std::make_shared<Context>();
    Binder<Context> binder(context, rows);
    std::vector<std::string> seen;
    binder.bind("set_volume", [&](std::string provider, float volume) -> Result<void> {
        seen.push_back(provider + "=" + std::to_string(volume));
        return {};
    });
    binder.bind("pick", [&](std::optional<std::uint64_t> limit, Managed<Counter> state) {
        ++state->calls;
        // Makes as many "x" as the limit says: 2 gives ["x","x"], and a missing limit counts as 0
        // and gives an empty list.
        return std::vector<std::string>(limit.value_or(0), "x");
    });
    auto entries = binder.take();
    // Calls an entry directly by its index, 0 for set_volume and 1 for pick, and turns both
    // outcomes into text so that one comparison covers value and error.
    auto run = [&](std::size_t index, Json arguments) {
        auto answer = entries[index].body(Invocation(entries[index].name, arguments));
        return answer.is_error() ? "error: " + answer.error().message() : answer.value().dump();
    };

    // The row's provider_id is read from the key providerId, the surplus key is ignored, and a
    // Result<void> without error answers null.
    EXPECT_EQ(run(0, { { "providerId", "a" }, { "volume", 0.5 }, { "surplus", true } }), "null");
    // std::to_string writes six decimals, and 0.5 is exact as a float, so the text is stable.
    EXPECT_THAT(seen, ::testing::ElementsAre("a=0.500000"));
    EXPECT_EQ(run(0, { { "volume", 0.5 } }),
        "error: invalid args `providerId` for command `set_volume`: command set_volume missing required key providerId");
    EXPECT_EQ(run(0, { { "providerId", "a" }, { "volume", "loud" } }),
        "error: invalid args `volume` for command `set_volume`: invalid type: string \"loud\", expected f32");
    // The row says usize, and the reader's text says so too.
    EXPECT_EQ(run(1, { { "limit", -1 } }), "error: invalid args `limit` for command `pick`: invalid value: integer `-1`, expected usize");
    // Managed state is looked up after the argument before it, and its absence stops the body.
    EXPECT_EQ(run(1, { { "limit", 2 } }), "error: state not managed for field `counter` on command `pick`");
    // The entries were taken long before this, yet the next calls find the counter. State is thus
    // looked up at each call and not once while binding.
    context->counter = &counter;
    EXPECT_EQ(run(1, Json::object()), "[]");
    EXPECT_EQ(run(1, { { "limit", 2 } }), R"(["x","x"])");
    // Only the two runs after the counter was set got into the body; the negative limit and the
    // missing state stopped theirs earlier. In the same way, the two badly formed set_volume calls
    // added nothing to seen.
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(seen.size(), 1u);
}

}
}
}
