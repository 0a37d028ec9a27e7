#include "session/session.h"

#include <limits>

#include "api/api_client.h"
#include "base/log.h"
#include "credentials/keychain.h"

namespace mvr {

namespace {

// A restore that began at `epoch` may still put its session in place.
bool restore_still_wanted(const AppState& s, const SignIn& in, std::uint64_t epoch) {
    return s.session_epoch.load() == epoch && !in.signed_out && !in.session.has_value();
}

// Puts a new session in place (under the session lock): a new sign-in, whoever it is,
// starts with a full cycle.
void put_in(AppState& s, Guarded<SignIn>::Handle& in, Session session) {
    in->session = std::move(session);
    s.session_epoch.bump(in);
    s.last_full_sync_at.store(0, std::memory_order_relaxed);
}

// What a restore answers when it may not put in its own session: the session someone else
// put in meanwhile, or nothing.
RestoreOutcome not_ours_locked(const SignIn& in) {
    if (in.session) return {user_info_from_me(in.session->me), false};
    return {};
}

// The sign-in itself. With `restore_epoch` set it runs for a restore: nothing is stored and
// nothing is put in place once someone else has signed in or out, and the answer is then
// the current user or nothing.
Result<RestoreOutcome> sign_in(AppState& state, const std::string& email, const std::string& password, bool remember,
                               std::optional<std::uint64_t> restore_epoch) {
    auto reply = post_login(*state.client, state.api_base, email, password);
    if (!reply.ok()) return std::move(reply).error();
    if (reply->step != "ok") return AppError::mfa_required();
    if (!reply->access_token || !reply->refresh_token) return AppError::invalid_credentials();
    const std::int64_t expires_in = reply->expires_in.value_or(0);

    auto store = [&]() -> Result<void> {
        MVR_TRY(store_refresh_token(email, *reply->refresh_token));
        if (remember) MVR_TRY(store_password(email, password));
        return ok();
    };
    if (restore_epoch) {
        // Under the session lock, so that a log-out (which forgets the credentials after
        // taking the session out) cannot come between the check and the store.
        auto in = state.signin.lock();
        if (!restore_still_wanted(state, *in, *restore_epoch)) return not_ours_locked(*in);
        MVR_TRY(store());
    } else {
        MVR_TRY(store());
    }

    auto me = fetch_me(*state.client, state.api_base, *reply->access_token);
    if (!me.ok()) return std::move(me).error();
    UserInfo info = user_info_from_me(*me);
    const std::int64_t expires_at = saturating_add(state.now_unix(), expires_in);
    {
        auto in = state.signin.lock();
        if (restore_epoch && !restore_still_wanted(state, *in, *restore_epoch)) return not_ours_locked(*in);
        put_in(state, in, Session{*reply->access_token, std::move(me).value(), expires_at});
        in->signed_out = false;
    }
    logs::get(logs::kSession)->info("login ok per {}", log_escape(email));
    return RestoreOutcome{std::move(info), true};
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

UserInfo user_info_from_me(const MeResponse& me) { return user_info_from(me); }

Result<UserInfo> login_with_password(AppState& state, const std::string& email, const std::string& password,
                                     bool remember) {
    auto r = sign_in(state, email, password, remember, std::nullopt);
    if (!r.ok()) {
        // The address and the reason, never the password.
        logs::get(logs::kSession)
            ->warn("login fallito per {}: {}", log_escape(email), log_escape(app_error_message(r.error())));
        return std::move(r).error();
    }
    return std::move(*r.value().user);  // a user sign-in always puts in and answers its user
}

Result<std::string> ensure_access_token(AppState& state) {
    auto t = ensure_session_token(state);
    if (!t.ok()) return std::move(t).error();
    return std::move(t.value().token);
}

bool session_still(const AppState& state, std::uint64_t epoch) { return state.session_epoch.load() == epoch; }

void mark_full_sync_done(AppState& state, std::uint64_t epoch, std::int64_t start) {
    // Under the session lock, which every sign-in holds while it clears the mark.
    auto in = state.signin.lock();
    if (session_still(state, epoch)) state.last_full_sync_at.store(start, std::memory_order_relaxed);
}

bool drop_refused_session(AppState& state, std::uint64_t epoch) {
    // Under the session lock, which every sign-in and log-out holds while it moves the epoch.
    auto in = state.signin.lock();
    if (!session_still(state, epoch) || !in->session) return false;
    in->session.reset();
    return true;
}

Result<SessionToken> ensure_session_token(AppState& state) {
    auto in = state.signin.lock();
    if (!in->session) return AppError::no_session();
    const std::uint64_t epoch = state.session_epoch.load();
    if (state.now_unix() < saturating_sub(in->session->expires_at, kTokenRefreshMarginS))
        return SessionToken{in->session->access_token, epoch};

    const std::string email = in->session->me.email;
    auto saved = load_refresh_token(email);
    if (!saved.ok()) return std::move(saved).error();
    if (!saved->has_value()) return AppError::unauthorized();
    auto reply = refresh_tokens(*state.client, state.api_base, **saved);
    if (!reply.ok()) {
        logs::get(logs::kSession)
            ->warn("refresh del token fallito per {}: {}", log_escape(email),
                   log_escape(app_error_message(reply.error())));
        return std::move(reply).error();
    }
    MVR_TRY(store_refresh_token(email, reply->refresh_token));
    in->session->access_token = reply->access_token;
    in->session->expires_at = saturating_add(state.now_unix(), reply->expires_in);
    return SessionToken{reply->access_token, epoch};
}

Result<RestoreOutcome> restore_saved_session_outcome(AppState& state) {
    std::lock_guard restore(state.restore_lock);
    std::uint64_t epoch;
    {
        auto in = state.signin.lock();
        if (in->session) return not_ours_locked(*in);
        if (in->signed_out) return RestoreOutcome{};
        epoch = state.session_epoch.load();
    }

    auto last = load_last_email();
    if (!last.ok()) return std::move(last).error();
    if (!last->has_value()) return RestoreOutcome{};
    const std::string email = **last;

    auto saved_token = load_refresh_token(email);
    if (!saved_token.ok()) return std::move(saved_token).error();
    if (saved_token->has_value()) {
        auto by_refresh = [&]() -> Result<RestoreOutcome> {
            RefreshResponse reply;
            {
                auto in = state.signin.lock();
                if (!restore_still_wanted(state, *in, epoch)) return not_ours_locked(*in);
                auto r = refresh_tokens(*state.client, state.api_base, **saved_token);
                if (!r.ok()) return std::move(r).error();
                reply = std::move(r).value();
                MVR_TRY(store_refresh_token(email, reply.refresh_token));
            }
            auto me = fetch_me(*state.client, state.api_base, reply.access_token);
            if (!me.ok()) return std::move(me).error();
            UserInfo info = user_info_from_me(*me);
            const std::int64_t expires_at = saturating_add(state.now_unix(), reply.expires_in);
            {
                auto in = state.signin.lock();
                if (!restore_still_wanted(state, *in, epoch)) return not_ours_locked(*in);
                put_in(state, in, Session{reply.access_token, std::move(me).value(), expires_at});
            }
            logs::get(logs::kSession)->info("sessione ripristinata per {}", log_escape(email));
            return RestoreOutcome{std::move(info), true};
        };
        auto r = by_refresh();
        if (r.ok()) return r;
        logs::get(logs::kSession)
            ->warn("ripristino via refresh fallito ({}), provo le credenziali",
                   log_escape(app_error_message(r.error())));
    }

    auto password = load_password(email);
    if (!password.ok()) return std::move(password).error();
    if (!password->has_value()) return RestoreOutcome{};
    auto signed_in = sign_in(state, email, **password, true, epoch);
    if (!signed_in.ok()) {
        logs::get(logs::kSession)
            ->warn("autologin con credenziali salvate fallito: {}", log_escape(app_error_message(signed_in.error())));
        return RestoreOutcome{};
    }
    if (signed_in->put_in)
        logs::get(logs::kSession)->info("autologin con credenziali salvate per {}", log_escape(email));
    return signed_in;
}

Result<std::optional<UserInfo>> restore_saved_session(AppState& state) {
    auto r = restore_saved_session_outcome(state);
    if (!r.ok()) return std::move(r).error();
    return std::move(r.value().user);
}

Result<void> end_session(AppState& state) {
    std::optional<Session> taken;
    {
        auto in = state.signin.lock();
        taken.swap(in->session);
        state.session_epoch.bump(in);
        in->signed_out = true;
    }
    // Passes record their rows under the db mutex after checking the sign-in: once it has
    // been taken here, a row of the session that ended can no longer follow.
    state.store.barrier();
    // What is stored for the last address goes too, with or without a session in memory
    // (one cleared after a refusal, or a restore still under way): otherwise the next start
    // would sign the user in again. A restore stores only under the session lock and only
    // while no log-out has happened, so nothing it stores outlives this.
    auto last = load_last_email();
    if (!last.ok()) return std::move(last).error();
    std::optional<std::string> email;
    if (taken)
        email = taken->me.email;
    else if (last->has_value())
        email = **last;
    if (!email) return ok();
    MVR_TRY(forget_credentials(*email));
    if (last->has_value() && **last != *email) MVR_TRY(forget_credentials(**last));
    logs::get(logs::kSession)->info("logout per {}", log_escape(*email));
    return ok();
}

}  // namespace mvr
