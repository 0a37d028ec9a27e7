#pragma once
// The signed-in session: sign-in with e-mail and password, a valid bearer token for every
// sync pass (refreshed when 30 seconds or fewer remain), the silent restore from the
// credential store, and log-out.
//
// Ordering rules (all through the locks of AppState):
// - ensure_access_token holds the session lock across a whole refresh; so does the refresh
//   step of a restore. Refreshes and restores therefore never overlap, and a refresh token
//   is never sent twice at once.
// - Restores run one at a time; a restore that finds a session in place answers it.
// - A restore puts its session in place only if nobody signed in or out since it began.
// - After end_session nothing signs in again by itself (restore answers nothing) until the
//   next login_with_password, even when forgetting the saved credentials failed.

#include <cstdint>
#include <optional>
#include <string>

#include "api/interface_records.h"
#include "errors/app_error.h"
#include "session/app_state.h"

namespace mvr {

inline constexpr std::int64_t kTokenRefreshMarginS = 30;

UserInfo user_info_from_me(const MeResponse& me);

// Signs in; stores the refresh token and "last_email" (and the password when `remember`),
// puts the new session in place and answers the user.
Result<UserInfo> login_with_password(AppState& state, const std::string& email, const std::string& password,
                                     bool remember);

// The current access token, refreshed first when it expires within 30 seconds.
// `NoSession` when nobody is signed in; `Unauthorized` when no refresh token is saved or
// the backend refuses it (the session stays as it was).
Result<std::string> ensure_access_token(AppState& state);

// The access token as ensure_access_token gives it, with the sign-in it belongs to: a pass
// checks that sign-in before each request and each recorded row, so that a log-out ends it.
struct SessionToken {
    std::string token;
    std::uint64_t epoch = 0;
};
Result<SessionToken> ensure_session_token(AppState& state);
// Nobody signed out or in since the sign-in `epoch`.
bool session_still(const AppState& state, std::uint64_t epoch);

// A full cycle of the sign-in `epoch` that began at `start` (unix seconds) is done, so the next
// one is due a day later. Nothing when that sign-in has ended meanwhile: every sign-in makes
// its own first cycle full, and an old pass must not mark the new session's as done.
void mark_full_sync_done(AppState& state, std::uint64_t epoch, std::int64_t start);

// The backend refused a request of the sign-in `epoch`: that session goes (the credential
// store keeps its entries, for the next restore), unless someone signed in or out since, when
// the refusal belongs to a session that has ended and changes nothing. True when it went.
bool drop_refused_session(AppState& state, std::uint64_t epoch);

// Signs in from the credential store: the saved refresh token, then the saved password.
// Nothing when there is nothing to restore or every attempt failed; `Keychain` when the
// store cannot be read.
Result<std::optional<UserInfo>> restore_saved_session(AppState& state);

// What a restore found: the user it answers, and whether its own session is the one now in
// place (false when a session was there already or someone else signed in meanwhile).
struct RestoreOutcome {
    std::optional<UserInfo> user;
    bool put_in = false;
};
Result<RestoreOutcome> restore_saved_session_outcome(AppState& state);

// Takes the session out and forgets the saved credentials of its user and of the last
// address, also when no session was in memory. Once it returns, no pass of that session
// records another row.
Result<void> end_session(AppState& state);

// a + b and a - b, held within the signed 64-bit range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

}  // namespace mvr
