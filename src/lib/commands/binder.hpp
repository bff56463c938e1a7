#pragma once

// Binds a typed function to each command description row. The row is the one source of the
// argument names, their types and the result shape: the binder decodes the arguments by
// position under the row's names (camelCase on the wire, with the one rejection text of
// `Invocation`) and turns the function's return into the answer. Whether a function fits its
// row is checked when the bindings are made, and a misfit throws `std::logic_error` naming the
// command and the argument: a missing row, a second body, a wrong arity, a parameter whose C++
// type does not read its described type, or a return that does not have the row's shape.
//
// C++ types and described types:
//   bool, std::string, std::uint16_t, std::uint32_t, std::int64_t, float, double
//                                 the primitive of that kind (std::uint64_t: u64 or usize)
//   std::vector<T>                list of T
//   std::optional<T>              nullable T (a missing key is absent, as null is)
//   a type with `Described<T>`    the named type its registration step gives
//   Json                          any value (results only: the body wrote the shape itself)
//   Managed<T>                    no argument: managed state the host supplies (`ManagedState`)
// Returns: void for nothing, T for a value, Result<T> (Result<void> for unit) for a value or an
// error text.

#include "lib/commands/dispatcher.hpp"
#include "lib/interface/commands.hpp"
#include "utils/json.hpp"
#include "utils/record_fields.hpp"
#include "utils/result.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace korvid::commands {

using interface::CommandDescription;
using interface::CommandResult;
using interface::Primitive;
using interface::TypeRef;

// A named type's registration step and, where its JSON form needs one, its own reader:
//   template<> struct Described<settings::VadBackend> {
//       static TypeRef describe(interface::TypeMap& m) { return interface::types::vad_backend(m); }
//   };
// Without `read`, `from_json<T>` reads it.
template<typename T>
struct Described;

// Managed state a body receives from the host, never from the caller. `ManagedState<T>` finds
// it in the context, or answers why it is absent:
//   template<> struct ManagedState<HistoryManager> {
//       static Result<HistoryManager*> find(Context&, std::string_view command);
//   };
template<typename T>
class Managed {
public:
    explicit Managed(T& value) : m_value(&value) {}
    T& operator*() const { return *m_value; }
    T* operator->() const { return m_value; }

private:
    T* m_value;
};

template<typename T>
struct ManagedState;

namespace binding {

template<typename T>
inline constexpr bool is_managed = false;
template<typename T>
inline constexpr bool is_managed<Managed<T>> = true;

template<typename T>
inline constexpr bool is_result = false;
template<typename T>
inline constexpr bool is_result<Result<T>> = true;

inline interface::TypeId described_id(TypeRef (*describe)(interface::TypeMap&))
{
    interface::TypeMap scratch;
    return describe(scratch).id();
}

template<typename T, Primitive... Kinds>
struct PrimitiveWire {
    static bool matches(TypeRef const& type)
    {
        return type.kind() == TypeRef::Kind::Primitive && ((type.primitive_kind() == Kinds) || ...);
    }
    static Result<T> read(Json const& value, TypeRef const&) { return from_json<T>(value); }
};

template<typename T, typename = void>
struct Wire;

template<>
struct Wire<bool> : PrimitiveWire<bool, Primitive::Bool> {
    static std::string name() { return "bool"; }
};
template<>
struct Wire<std::string> : PrimitiveWire<std::string, Primitive::String> {
    static std::string name() { return "std::string"; }
};
template<>
struct Wire<std::uint16_t> : PrimitiveWire<std::uint16_t, Primitive::U16> {
    static std::string name() { return "std::uint16_t"; }
};
template<>
struct Wire<std::uint32_t> : PrimitiveWire<std::uint32_t, Primitive::U32> {
    static std::string name() { return "std::uint32_t"; }
};
template<>
struct Wire<std::int64_t> : PrimitiveWire<std::int64_t, Primitive::I64> {
    static std::string name() { return "std::int64_t"; }
};
template<>
struct Wire<float> : PrimitiveWire<float, Primitive::F32> {
    static std::string name() { return "float"; }
};
template<>
struct Wire<double> : PrimitiveWire<double, Primitive::F64> {
    static std::string name() { return "double"; }
};
// A size and a u64 are one C++ type here; the row says which, and its errors name it.
template<>
struct Wire<std::uint64_t> : PrimitiveWire<std::uint64_t, Primitive::U64, Primitive::Usize> {
    static std::string name() { return "std::uint64_t"; }
    static Result<std::uint64_t> read(Json const& value, TypeRef const& type)
    {
        return json::read_u64(value, type.primitive_kind() == Primitive::Usize ? "usize" : "u64");
    }
};

template<typename T>
struct Wire<std::vector<T>> {
    static std::string name() { return "std::vector<" + Wire<T>::name() + ">"; }
    static bool matches(TypeRef const& type) { return type.kind() == TypeRef::Kind::List && Wire<T>::matches(type.inner()); }
    static Result<std::vector<T>> read(Json const& value, TypeRef const& type)
    {
        return json::read_list<T>(value, [&](Json const& item) { return Wire<T>::read(item, type.inner()); });
    }
};

template<typename T>
struct Wire<std::optional<T>> {
    static std::string name() { return "std::optional<" + Wire<T>::name() + ">"; }
    static bool matches(TypeRef const& type)
    {
        return type.kind() == TypeRef::Kind::Nullable && Wire<T>::matches(type.inner());
    }
    static Result<std::optional<T>> read(Json const& value, TypeRef const& type)
    {
        return json::read_optional<T>(value, [&](Json const& inner) { return Wire<T>::read(inner, type.inner()); });
    }
};

template<typename T>
struct Wire<T, std::void_t<decltype(&Described<T>::describe)>> {
    static std::string name() { return described_id(&Described<T>::describe).name; }
    static bool matches(TypeRef const& type)
    {
        return type.kind() == TypeRef::Kind::Named && type.id() == described_id(&Described<T>::describe);
    }
    static Result<T> read(Json const& value, TypeRef const&)
    {
        if constexpr (requires { Described<T>::read(value); })
            return Described<T>::read(value);
        else
            return from_json<T>(value);
    }
};

// A value the body wrote as JSON itself: its shape is the body's to keep.
template<>
struct Wire<Json> {
    static std::string name() { return "Json"; }
    static bool matches(TypeRef const&) { return true; }
};

template<typename T>
Json to_answer(T value)
{
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (requires { typename T::value_type; requires std::is_same_v<T, std::optional<typename T::value_type>>; }) {
        return value ? to_answer(std::move(*value)) : Json(nullptr);
    } else if constexpr (requires { to_json(value); }) {
        return to_json(value);
    } else {
        return Json(std::move(value));
    }
}

// The return of a body against the row's result shape.
template<typename R>
struct Answer {
    static constexpr char const* shape = "a value";
    static bool matches(CommandResult const& result)
    {
        return result.shape == CommandResult::Shape::Value && Wire<R>::matches(*result.value);
    }
    static std::string name() { return Wire<R>::name(); }
    static Result<Json> answer(R value) { return to_answer(std::move(value)); }
};
template<>
struct Answer<void> {
    static bool matches(CommandResult const& result) { return result.shape == CommandResult::Shape::Nothing; }
    static std::string name() { return "void"; }
};
template<>
struct Answer<Result<void>> {
    static bool matches(CommandResult const& result)
    {
        return result.shape == CommandResult::Shape::ValueOrError && result.value->is_unit();
    }
    static std::string name() { return "Result<void>"; }
    static Result<Json> answer(Result<void> value)
    {
        if (value.is_error())
            return std::move(value).error();
        return Json(nullptr);
    }
};
template<typename T>
struct Answer<Result<T>> {
    static bool matches(CommandResult const& result)
    {
        return result.shape == CommandResult::Shape::ValueOrError && !result.value->is_unit()
            && Wire<T>::matches(*result.value);
    }
    static std::string name() { return "Result<" + Wire<T>::name() + ">"; }
    static Result<Json> answer(Result<T> value)
    {
        if (value.is_error())
            return std::move(value).error();
        return to_answer(std::move(value).value());
    }
};

inline std::string shape_text(CommandResult const& result)
{
    switch (result.shape) {
    case CommandResult::Shape::Nothing:
        return "nothing";
    case CommandResult::Shape::Value:
        return interface::type_notation(*result.value);
    case CommandResult::Shape::ValueOrError:
        return interface::type_notation(*result.value) + " or error";
    }
    return {};
}

template<typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template<typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
    using Return = R;
    using Parameters = std::tuple<std::decay_t<A>...>;
};
template<typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};

[[noreturn]] inline void misfit(std::string_view command, std::string const& what)
{
    throw std::logic_error("command `" + std::string(command) + "`: " + what);
}

// The described arguments, each with its wire key.
struct Argument {
    std::string key;
    TypeRef type;
};

// What the checks need of one parameter or of the return: plain function pointers, so that the
// checks are compiled once and not once per body.
struct TypeCheck {
    bool managed { false };
    bool (*matches)(TypeRef const&) { nullptr };
    std::string (*name)() { nullptr };
};
struct AnswerCheck {
    bool (*matches)(CommandResult const&);
    std::string (*name)();
};

template<typename P>
constexpr TypeCheck type_check()
{
    if constexpr (is_managed<P>)
        return { true, nullptr, nullptr };
    else
        return { false, &Wire<P>::matches, &Wire<P>::name };
}

template<typename Tuple>
struct Checks;
template<typename... P>
struct Checks<std::tuple<P...>> {
    // One element more than the parameters, so that a body without any still has an array.
    static constexpr TypeCheck parameters[] = { type_check<P>()..., TypeCheck { true, nullptr, nullptr } };
    static constexpr std::size_t count = sizeof...(P);
};

inline void check_signature(CommandDescription const& row, std::span<TypeCheck const> parameters, AnswerCheck answer)
{
    std::size_t wire = 0;
    for (auto const& parameter : parameters) {
        if (parameter.managed)
            continue;
        if (wire < row.arguments.size() && !parameter.matches(row.arguments[wire].type))
            misfit(row.name, "argument `" + row.arguments[wire].name + "` is described as "
                    + interface::type_notation(row.arguments[wire].type) + ", the body takes " + parameter.name());
        ++wire;
    }
    if (wire != row.arguments.size())
        misfit(row.name, "the body takes " + std::to_string(wire) + " argument(s), the description declares "
                + std::to_string(row.arguments.size()));
    if (!answer.matches(row.result))
        misfit(row.name, "the body answers " + answer.name() + ", the description declares " + shape_text(row.result));
}

inline std::vector<Argument> wire_arguments(CommandDescription const& row)
{
    std::vector<Argument> arguments;
    arguments.reserve(row.arguments.size());
    for (auto const& argument : row.arguments)
        arguments.push_back({ interface::lower_camel_case(argument.name), argument.type });
    return arguments;
}

// Decodes the parameters in order: each argument under its key, each managed state from the
// context; the first failure is the answer and the body does not run.
template<typename Context, typename Parameters, std::size_t I = 0, std::size_t W = 0>
Result<void> decode(Invocation const& call, std::span<Argument const> arguments, Context& context, auto& values)
{
    if constexpr (I == std::tuple_size_v<Parameters>) {
        return {};
    } else {
        using P = std::tuple_element_t<I, Parameters>;
        if constexpr (is_managed<P>) {
            using State = std::remove_reference_t<decltype(*std::declval<P>())>;
            auto* state = TRY(ManagedState<State>::find(context, call.name()));
            std::get<I>(values).emplace(*state);
            return decode<Context, Parameters, I + 1, W>(call, arguments, context, values);
        } else {
            auto const& argument = arguments[W];
            if constexpr (requires { typename P::value_type; requires std::is_same_v<P, std::optional<typename P::value_type>>; }) {
                using Inner = typename P::value_type;
                auto value = TRY(call.optional<Inner>(argument.key,
                    [&](Json const& inner) { return Wire<Inner>::read(inner, argument.type.inner()); }));
                std::get<I>(values).emplace(std::move(value));
            } else {
                auto read = [&](Json const& value) { return Wire<P>::read(value, argument.type); };
                std::get<I>(values).emplace(TRY(call.required<P>(argument.key, read)));
            }
            return decode<Context, Parameters, I + 1, W + 1>(call, arguments, context, values);
        }
    }
}

template<typename Tuple>
struct Slots;
template<typename... P>
struct Slots<std::tuple<P...>> {
    using Type = std::tuple<std::optional<P>...>;
};

}

// The bodies of a list of rows, each bound once by name.
template<typename Context>
class Binder {
public:
    Binder(std::shared_ptr<Context> context, std::span<CommandDescription const> rows)
        : m_context(std::move(context))
        , m_rows(rows)
    {
    }

    // The row of a command; a name no row bears is a misfit.
    CommandDescription const& row(std::string_view name) const
    {
        for (auto const& row : m_rows) {
            if (row.name == name)
                return row;
        }
        binding::misfit(name, "the body has no description");
    }

    // Binds `body` to the row `name`; it runs where the row says (synchronously or as a task).
    template<typename Body>
    void bind(std::string_view name, Body body)
    {
        add(name, std::move(body), false, "command task failed: {}");
    }
    // As `bind`, its body on the blocking pool; `task_failure` answers a task that ended
    // abnormally ("{}" takes the description of that failure).
    template<typename Body>
    void blocking(std::string_view name, Body body, std::string task_failure = "command task failed: {}")
    {
        add(name, std::move(body), true, std::move(task_failure));
    }

    std::shared_ptr<Context> const& context() const { return m_context; }

    // The entries in row order; a row without a body is a misfit.
    std::vector<CommandEntry> take()
    {
        std::vector<CommandEntry> ordered;
        ordered.reserve(m_rows.size());
        for (auto const& row : m_rows) {
            auto found = std::find_if(m_entries.begin(), m_entries.end(), [&](CommandEntry const& e) { return e.name == row.name; });
            if (found == m_entries.end())
                binding::misfit(row.name, "the description has no body");
            ordered.push_back(std::move(*found));
        }
        m_entries.clear();
        return ordered;
    }

private:
    template<typename Body>
    void add(std::string_view name, Body body, bool blocking, std::string task_failure)
    {
        using Signature = binding::Signature<Body>;
        using Parameters = typename Signature::Parameters;
        using Return = typename Signature::Return;
        auto const& described = row(name);
        if (!m_bound.insert(described.name).second)
            binding::misfit(name, "the description has a second body");
        using Checks = binding::Checks<Parameters>;
        binding::check_signature(described, std::span(Checks::parameters, Checks::count),
            { &binding::Answer<Return>::matches, &binding::Answer<Return>::name });

        CommandBody run = [context = m_context, arguments = binding::wire_arguments(described), body = std::move(body)](
                              Invocation const& call) -> Result<Json> {
            typename binding::Slots<Parameters>::Type values;
            TRY((binding::decode<Context, Parameters>(call, arguments, *context, values)));
            auto invoke = [&] {
                return std::apply([&](auto&... value) { return body(std::move(*value)...); }, values);
            };
            if constexpr (std::is_void_v<Return>) {
                invoke();
                return Json(nullptr);
            } else {
                return binding::Answer<Return>::answer(invoke());
            }
        };
        m_entries.push_back(CommandEntry { described.name, std::move(run), blocking, std::move(task_failure) });
    }

    std::shared_ptr<Context> m_context;
    std::span<CommandDescription const> m_rows;
    std::unordered_set<std::string> m_bound;
    std::vector<CommandEntry> m_entries;
};

}
