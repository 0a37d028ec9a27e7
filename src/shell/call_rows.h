#pragma once
// How a row of the registry is made from its body: the kinds of its arguments follow from the
// body's parameter types, and its handler reads them in order, runs the body and answers.
// Included by the registry alone.

#include "errors/app_error.h"
#include "shell/call_args.h"
#include "shell/call_registry.h"
#include "shell/page_services.h"
#include "shell/reply.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace mvr::shell::rows {

// How each type of a body's parameter is read.
template <typename T>
struct ArgRule;
template <>
struct ArgRule<std::string> {
    static constexpr ArgKind kind = ArgKind::String;
    static constexpr auto read = &read_string;
};
template <>
struct ArgRule<bool> {
    static constexpr ArgKind kind = ArgKind::Bool;
    static constexpr auto read = &read_bool;
};
template <>
struct ArgRule<uint64_t> {
    static constexpr ArgKind kind = ArgKind::U64;
    static constexpr auto read = &read_u64;
};
template <>
struct ArgRule<Config> {
    static constexpr ArgKind kind = ArgKind::Config;
    static constexpr auto read = &read_config;
};
template <>
struct ArgRule<std::optional<std::string>> {
    static constexpr ArgKind kind = ArgKind::OptionalString;
    static constexpr auto read = &read_optional_string;
};
template <>
struct ArgRule<JsonText> {
    static constexpr ArgKind kind = ArgKind::JsonText;
    static constexpr auto read = &read_json_text;
};
template <>
struct ArgRule<FileDialogOptions> {
    static constexpr ArgKind kind = ArgKind::FileDialogOptions;
    static constexpr auto read = &read_file_dialog_options;
};

// A body: a command of the program (CommandEnv& first) or a service of the shell (a member of
// PageServices). A body that takes the Reply right after its environment answers by itself;
// any other is answered with what it returns (nothing: null).
template <CallTarget Target, typename R, bool TakesReply, typename... A>
struct BodyShape {
    static constexpr CallTarget target = Target;
    static constexpr bool takes_reply = TakesReply;
    using Result = R;
    using Values = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::array<ArgKind, sizeof...(A)> kinds{ArgRule<std::remove_cvref_t<A>>::kind...};
};
template <typename F>
struct Body;
template <typename R, typename... A>
struct Body<R (*)(CommandEnv&, A...)> : BodyShape<CallTarget::Program, R, false, A...> {};
template <typename R, typename... A>
struct Body<R (*)(CommandEnv&, Reply&, A...)> : BodyShape<CallTarget::Program, R, true, A...> {};
template <typename R, typename... A>
struct Body<R (PageServices::*)(A...)> : BodyShape<CallTarget::Shell, R, false, A...> {};
template <typename R, typename... A>
struct Body<R (PageServices::*)(Reply&, A...)> : BodyShape<CallTarget::Shell, R, true, A...> {};

inline void answer(Reply& reply, Result<nlohmann::ordered_json> r) {
    if (r.ok())
        reply.resolve(r.value());
    else
        reply.reject(r.error());
}
inline void answer(Reply& reply, const std::string& value) { reply.resolve(value); }

template <typename T>
bool take(Arg<T> a, T& out, Reply& reply) {
    if (auto* e = std::get_if<ArgError>(&a)) {
        reply.reject_text(e->text);
        return false;
    }
    out = std::move(std::get<T>(a));
    return true;
}

// Reads the arguments in order; the first that fails rejects the call.
template <typename Values, std::size_t... I>
bool read_values([[maybe_unused]] const nlohmann::ordered_json& args, [[maybe_unused]] const PageCall& call,
                 Values& out, [[maybe_unused]] Reply& reply, std::index_sequence<I...>) {
    return (take(ArgRule<std::tuple_element_t<I, Values>>::read(args, call.arg_list[I].key, call.name),
                 std::get<I>(out), reply) &&
            ...);
}

template <auto F, typename... V>
auto call_body(const CallEnv& env, Reply& reply, V&&... values) {
    using B = Body<decltype(F)>;
    if constexpr (B::target == CallTarget::Program) {
        if constexpr (B::takes_reply)
            return F(*env.program, reply, std::forward<V>(values)...);
        else
            return F(*env.program, std::forward<V>(values)...);
    } else {
        if constexpr (B::takes_reply)
            return (env.shell->*F)(reply, std::forward<V>(values)...);
        else
            return (env.shell->*F)(std::forward<V>(values)...);
    }
}

template <auto F>
void run_call(const CallEnv& env, const nlohmann::ordered_json& args, const PageCall& call, Reply& reply) {
    using B = Body<decltype(F)>;
    typename B::Values values;
    if (!read_values(args, call, values, reply, std::make_index_sequence<std::tuple_size_v<typename B::Values>>{}))
        return;
    std::apply(
        [&](auto&&... v) {
            if constexpr (std::is_void_v<typename B::Result>) {
                call_body<F>(env, reply, std::forward<decltype(v)>(v)...);
                if (!B::takes_reply) reply.resolve(nullptr);
            } else {
                auto r = call_body<F>(env, reply, std::forward<decltype(v)>(v)...);
                if (!reply.answered()) answer(reply, std::move(r));
            }
        },
        std::move(values));
}

// One row: the body and the keys of its arguments, in the order it takes them. A key too few
// or too many, or a service off the main thread, fails the build (a throw in a constant).
template <auto F>
constexpr PageCall call(const char* name, CallThread thread, std::initializer_list<const char*> keys = {}) {
    using B = Body<decltype(F)>;
    if (keys.size() != B::kinds.size() || keys.size() > kMaxCallArgs) throw "one key for each argument of the body";
    if (B::target == CallTarget::Shell && thread != CallThread::Main)
        throw "the shell's services run on its main thread";
    PageCall c{name, B::target, thread, {}, keys.size(), &run_call<F>};
    std::size_t i = 0;
    for (const char* key : keys) {
        c.arg_list[i] = ArgSpec{key, B::kinds[i]};
        ++i;
    }
    return c;
}

}  // namespace mvr::shell::rows
