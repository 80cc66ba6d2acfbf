// The broker's refusals to agents: each a stable snake_case code and one fixed message (or
// a message with one detail put in its place). Every refusal that the broker sends is made
// from one of these, so agent-side programs can rely on the codes and the wording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/wire.hpp"

namespace tovrel::agent::wire::vocabulary {

// A pair of views that owns no text. The constants below point at string literals, which last as
// long as the program; a Refusal over a temporary string would dangle. Both members have the same
// type and are filled by position, so swapping them still compiles and would put the sentence on
// the wire as the code.
struct Refusal {
  // Not unique: several constants can share a code, and then only the message tells their cases
  // apart.
  std::string_view code;
  // Sent unchanged, without placeholders. A limit named in it is plain text and does not follow a
  // constant elsewhere.
  std::string_view message;
};

// The refusal as a wire answer.
inline WireResponse refuse(const Refusal& refusal) {
  // The conversion is spelled out because a string_view does not turn into a std::string by
  // itself. The answer gets its own copy of the message.
  return WireResponse::failure(refusal.code, std::string(refusal.message));
}

inline constexpr Refusal kNotWireJson{"bad_request", "The request is not valid wire version 0 JSON."};
// One text for two cases, over the limit or cut off, so the peer cannot tell which occurred.
// kMaxRequestLine includes the line feed: 65536 bytes leave 65535 for the rest of the line.
inline constexpr Refusal kLineTooLong{"bad_request", "The request line is too long or incomplete."};
// Its own code lets a client tell a version mismatch from a malformed line. required_version gives
// 1 for a run with one-time codes, also inside tracked envelopes, and 0 otherwise.
inline constexpr Refusal kUnsupportedVersion{"unsupported_version", "The wire version is not supported."};
// Speaks only of connections. The next two share the code busy but also state that no operation
// was started, which a caller must know before it repeats a mutating action.
inline constexpr Refusal kTooManyConnections{"busy", "The broker has too many connections."};
inline constexpr Refusal kOperationTableFull{"busy", "The operation table is full. No operation was started."};
inline constexpr Refusal kNoOperationStarted{"busy", "No operation was started."};
// Covers the three parts of a Tracked envelope at once, without saying which one failed.
inline constexpr Refusal kInvalidEnvelope{"invalid_request", "Invalid operation ID, key, or action."};
inline constexpr Refusal kEnvelopeNeedsSocketServer{"invalid_request", "Operation envelopes require the socket server."};
// Concerns the operation ID alone, while idempotency_conflict also covers the key and says that
// the arguments differ.
inline constexpr Refusal kOperationIdUsed{"operation_conflict", "The operation ID is already used."};
inline constexpr Refusal kIdempotencyConflict{"idempotency_conflict", "The key or operation ID was already used with different arguments."};
// A missing record is no proof that nothing ran: the text speaks only of retained operations of
// one agent and vault session. A caller that reads it as "not run" and repeats a mutating action
// could do the work twice.
inline constexpr Refusal kOperationNotFound{"operation_not_found", "No retained operation for this agent and vault session. Do not assume it did not run."};
inline constexpr Refusal kCancelledBeforeExecution{"cancelled", "The operation was cancelled before execution."};
// The counterpart of cancelled: there the work had not begun, here it may have been done in part
// or in full. That is why the text asks for a check before a retry.
inline constexpr Refusal kUnknownOutcome{"unknown_outcome", "The operation handler stopped; verify its outcome before retrying."};
// The owner must act before a repeat can succeed. The next constant has the same code but asks for
// a resend, so a client that looks only at the code treats both alike.
inline constexpr Refusal kVaultLocked{"vault_locked", "The Tovrel vault is locked. Ask the owner to unlock it."};
inline constexpr Refusal kVaultLockedDuringCheck{"vault_locked", "The vault was locked while Tovrel checked this request. Send the request again."};
// Names two possible reasons without deciding between them. An expired cloud token has a separate
// code, token_expired, and a different remedy.
inline constexpr Refusal kTokenNotValid{"unauthenticated", "The agent token is not valid for the Tovrel vault that is open now. The owner may have another vault open, or the owner revoked the token."};
inline constexpr Refusal kCloudAgentRevoked{"unauthenticated", "This cloud agent is revoked, or it belongs to another vault than the one open now."};
inline constexpr Refusal kCloudTokenExpired{"token_expired", "The token of this cloud agent expired. Ask the owner to add the agent again in Tovrel."};
// The first of five refusals with authorization_changed. Each names what changed while a request
// was in progress and asks for a new send, since the earlier checks may no longer hold.
inline constexpr Refusal kAgentChanged{"authorization_changed", "The agent changed while Tovrel worked on this request. Send it again."};
inline constexpr Refusal kAgentChangedWhileOwnerAnswered{"authorization_changed", "The agent changed while the owner answered. Send the request again."};
inline constexpr Refusal kCredentialChangedDuringRun{"authorization_changed", "The credential or its access changed while Tovrel checked this run. Send the request again."};
inline constexpr Refusal kCredentialChangedDuringUse{"authorization_changed", "The credential or its access changed while Tovrel checked this use. Send the request again."};
inline constexpr Refusal kConnectorChanged{"authorization_changed", "The connector changed while Tovrel checked this use. Send the request again."};
// From here down to kRandomSourceFailed the code is broker_error. The messages name the step that
// failed but give the agent no cause.
inline constexpr Refusal kCannotReadVault{"broker_error", "The broker cannot read the vault."};
inline constexpr Refusal kCannotReadAgentSettings{"broker_error", "The broker cannot read the agent settings."};
inline constexpr Refusal kCannotReadGrants{"broker_error", "The broker cannot read the grants."};
inline constexpr Refusal kCannotReadFolders{"broker_error", "The broker cannot read the folders."};
inline constexpr Refusal kCannotReadRequests{"broker_error", "The broker cannot read the requests."};
inline constexpr Refusal kCannotReadAgentCredentials{"broker_error", "The broker cannot read the credentials of this agent."};
inline constexpr Refusal kCannotReadCredentialSettings{"broker_error", "The broker cannot read the settings of the credential."};
inline constexpr Refusal kCannotRecordRequest{"broker_error", "The broker cannot record the request."};
inline constexpr Refusal kCannotStoreRequest{"broker_error", "The broker cannot store the request."};
inline constexpr Refusal kCannotStoreCredential{"broker_error", "The broker cannot store the credential."};
inline constexpr Refusal kCannotStoreValue{"broker_error", "The broker cannot store the value."};
inline constexpr Refusal kCannotChangeCredential{"broker_error", "The broker cannot change the credential."};
inline constexpr Refusal kRandomSourceFailed{"broker_error", "The system random source failed."};
// The same request joins the waiting question instead of opening a second one; another request has
// to wait for the answer. The 5 minutes are fixed text, so a different waiting time needs an edit
// here too.
inline constexpr Refusal kQuestionWaiting{"question_waiting", "Another question of this agent waits for the owner in Tovrel (up to 5 minutes). Wait for that answer, then call again with the same request. The same request again joins the waiting question."};
// Goes to the older of two calls with the same request. It shares a code with kQuestionWaiting,
// but this call will not receive the answer.
inline constexpr Refusal kQuestionTakenOver{"question_waiting", "A newer call with the same request took over the waiting question. The answer goes to that call."};
// A decision of the owner, so the text does not invite a resend. The three approval_invalidated
// texts that follow do, because there the vault was locked or Tovrel stopped.
inline constexpr Refusal kCaptureDenied{"approval_denied", "The owner denied this capture. Nothing ran and nothing was saved."};
inline constexpr Refusal kCaptureInvalidated{"approval_invalidated", "The vault was locked, or Tovrel stopped, before the capture ran. Nothing was saved. Send the request again after the owner unlocks the vault."};
inline constexpr Refusal kRunInvalidated{"approval_invalidated", "The vault was locked, or Tovrel stopped, before the run started. The approval is not valid. Send the request again after the owner unlocks the vault."};
inline constexpr Refusal kUseInvalidated{"approval_invalidated", "The vault was locked while Tovrel checked this use. Send the request again."};
inline constexpr Refusal kDismissed{"dismissed", "The owner dismissed this request. Do not ask again for the same credential now; tell the user."};
inline constexpr Refusal kRequestUnavailable{"not_found", "This request is unavailable."};
inline constexpr Refusal kAnswerFailed{"answer_failed", "Tovrel could not save the classification and bouncer permission. Nothing ran."};
inline constexpr Refusal kClassificationFailed{"classification_failed", "Could not save the environment. Nothing ran."};
// The first of eleven refusals with access_once_unavailable, down to kWithdrawCheckStatus. Their
// next steps differ, from a status query to a review on the computer, so the code alone does not
// tell an agent what to do.
inline constexpr Refusal kAllowanceUnavailable{"access_once_unavailable", "This scoped allowance is unavailable or consumed. Check its status; do not repeat the use."};
inline constexpr Refusal kUseAlreadySubmitted{"access_once_unavailable", "This referenced use was already submitted. Query access/operation status; do not repeat it."};
// Run can carry access_request_id beside a whole list of items. A reference sent with items 4 and
// 9 names two credentials and does not meet this condition.
inline constexpr Refusal kReferencedRequestNeedsLiveRun{"access_once_unavailable", "A referenced access request requires one credential and a live run."};
inline constexpr Refusal kAdmissionExpired{"access_once_unavailable", "The admitted access request expired or was revoked. Nothing ran."};
// The allowance is spent even though the run was not approved, so the text points to the status
// and not to a retry.
inline constexpr Refusal kAdmissionCouldNotWait{"access_once_unavailable", "This admission could not wait for execution approval. Its allowance was consumed; query status."};
inline constexpr Refusal kFolderHasNoProject{"access_once_unavailable", "This folder has no project."};
inline constexpr Refusal kFolderHasNoIdentity{"access_once_unavailable", "The folder has no lossless identity."};
inline constexpr Refusal kActionNotCertain{"access_once_unavailable", "This command's action is not certain."};
inline constexpr Refusal kPortsUnknown{"access_once_unavailable", "This command's complete exact destination ports cannot be established. Review on this computer."};
inline constexpr Refusal kWithdrawReviewOnMac{"access_once_unavailable", "The scoped request could not be withdrawn. Review on the computer."};
inline constexpr Refusal kWithdrawCheckStatus{"access_once_unavailable", "The scoped request could not be withdrawn. Check its status on the computer."};
inline constexpr Refusal kNotVisible{"not_visible", "This credential or scope is unavailable to this agent. Review on this computer."};
// The message is word for word that of kAccessRequestRateLimited, and only the code separates the
// two. A change of wording has to be made in both to keep them equal.
inline constexpr Refusal kAccessRequestWaiting{"access_request_waiting", "Review on this computer. Another scope is active or the conservative local request budget is exhausted."};
inline constexpr Refusal kAccessRequestRateLimited{"access_request_rate_limited", "Review on this computer. Another scope is active or the conservative local request budget is exhausted."};
// Counted in bytes, not letters: 64 letters of two UTF-8 bytes each make 128 and fit, 65 make 130
// and do not.
inline constexpr Refusal kNameLength{"invalid_request", "The name must have 1 to 128 bytes."};
inline constexpr Refusal kNameContainsValue{"invalid_request", "The name must not contain the value."};
// The request records hold the alphabet as a free string, so an unknown word has the right JSON
// type and needs a refusal of its own.
inline constexpr Refusal kUnknownAlphabet{"invalid_request", "The alphabet must be alnum, hex, base64url, or symbols."};
inline constexpr Refusal kCwdNotAbsolute{"invalid_request", "The cwd must be an absolute path."};
inline constexpr Refusal kCwdNotFolder{"invalid_request", "The cwd does not exist or is not a folder."};
// cwd is optional in CaptureCredential, because the rule applies to a command and not to a file.
inline constexpr Refusal kCaptureNeedsCwd{"invalid_request", "A capture command needs the cwd: the absolute folder where it runs."};
inline constexpr Refusal kPathValueInvalid{"invalid_request", "The PATH value is not valid."};
// UpdateCredential holds extract and generate as independent optional members, so both can be
// present. A generated value has no output or file to take a part from.
inline constexpr Refusal kExtractWithGenerate{"invalid_request", "extract is for a command or a file, not generate."};
// "items.0.key" means the key items, then array element 0, then the key named key. Indexes start
// at 0 here, whereas extract.line starts at 1.
inline constexpr Refusal kExtractJsonInvalid{"invalid_request", "extract.json is a dot path of keys and array indexes, such as \"Credentials.SessionToken\" or \"items.0.key\", of at most 128 bytes."};
// ExtractLine holds an unsigned number, so 0 can be expressed but names no line. A line past the
// end is another case, which too_few_lines words.
inline constexpr Refusal kExtractLineInvalid{"invalid_request", "extract.line is a line number from 1."};
// The end mark belongs to the label: "Token:" fits and "Token" does not. "To:ken:" does not fit
// either, since a colon is not among the characters permitted before the end.
inline constexpr Refusal kExtractAfterInvalid{"invalid_request", "extract.after is a label of the output that ends with \":\" or \"=\", such as \"Token:\", with only letters, digits, spaces, and _ - . / before it."};
// The sources are separate optional members, so a record can hold none or several.
// UpdateCredential has all three, CaptureCredential only command and file.
inline constexpr Refusal kOneSource{"invalid_request", "Give exactly one of command (a program and its arguments), file (an absolute path), or generate."};
inline constexpr Refusal kPurposeTooLong{"invalid_request", "The purpose must have at most 500 bytes."};
// One text for three fields. where_to_get has no lower bound because it is optional in
// AskOwnerForCredential; name and purpose are not.
inline constexpr Refusal kAskOwnerTexts{"invalid_request", "State the name in 1 to 128 bytes, the purpose in 1 to 500 bytes, and where_to_get in at most 500 bytes."};
// The four members are optional in DescribeCredential, so a record with only item_id can be formed
// but asks for no change.
inline constexpr Refusal kDescribeNeedsField{"invalid_request", "Give at least one of name, notes, env_name, and placeholder_hosts."};
inline constexpr Refusal kPlaceholderHostsKind{"invalid_request", "placeholder_hosts is only for an API key or a login: a placeholder goes in an HTTPS header or key parameter. A custom value, a database password, or an SSH key gets the real value."};
inline constexpr Refusal kCannotStoreValueAsCredential{"invalid_request", "Tovrel cannot store this value as a credential: it is too long, or a field is not valid."};
inline constexpr Refusal kHostNameInvalid{"invalid_request", "The host name is not valid."};
inline constexpr Refusal kHostSessionInvalid{"invalid_request", "The host session ID is not valid."};
inline constexpr Refusal kHostDirectoryNotAbsolute{"invalid_request", "The host directory must be an absolute path."};
inline constexpr Refusal kPromptSourceNotUser{"invalid_request", "The prompt source is not a turn of the user."};
inline constexpr Refusal kPromptInvalid{"invalid_request", "The user prompt is empty, too long, or has a NUL byte."};
inline constexpr Refusal kTranscriptPathNotAbsolute{"invalid_request", "The transcript path must be an absolute path."};
// Differs from the next one only in its last word, so that the text can fit a new credential or a
// change to an existing one.
inline constexpr Refusal kValueEmptyNotSaved{"capture_refused", "The value is empty. Nothing was saved."};
inline constexpr Refusal kValueEmptyNotChanged{"capture_refused", "The value is empty. Nothing was changed."};
inline constexpr Refusal kCwdIsTovrelFolder{"capture_refused", "The cwd is a folder of Tovrel. Tovrel does not run a capture there."};
inline constexpr Refusal kCommandDidNotStart{"start_failed", "The command did not start. Check the program name and PATH."};
inline constexpr Refusal kProgramNotFound{"start_failed", "The program was not found. Check the program name and PATH."};
// Spells out three tool names, so renaming one of those tools needs an edit here too.
inline constexpr Refusal kNotOwner{"not_owner", "An agent changes only a credential that it made with tovrel_capture_credential, tovrel_generate_credential, or tovrel_save_credential. Ask the owner to change this one in Tovrel."};
// Says that the path matches no folder, while the next two say that the folder is gone. The code
// is the same for all three.
inline constexpr Refusal kUnknownFolder{"unknown_folder", "No folder has this path. Use a folder from the catalog of tovrel_list_access, or leave folder out."};
inline constexpr Refusal kFolderGone{"unknown_folder", "The folder is gone."};
inline constexpr Refusal kFolderGoneUseCatalog{"unknown_folder", "The folder is gone. Leave folder out, or use a folder from the catalog."};
inline constexpr Refusal kProxyFailed{"proxy_failed", "The run proxy did not start. The command did not run."};
inline constexpr Refusal kNotGranted{"not_granted", "The owner did not permit this operation on this item."};
inline constexpr Refusal kNoDestination{"no_destination", "The item has no connector destination."};
inline constexpr Refusal kUnknownProfile{"unknown_profile", "The connector profile is not known."};
inline constexpr Refusal kUnknownOperation{"unknown_operation", "The operation is not in the connector profile."};
inline constexpr Refusal kDestinationNotPermitted{"destination_not_permitted", "The destination must be https://, or http:// on this computer."};
inline constexpr Refusal kWrongCredentialKind{"wrong_credential_kind", "The item category does not match the connector profile."};
inline constexpr Refusal kSetupKeyRefused{"setup_key_refused", "One-time password setup keys cannot be used by agent connectors."};
inline constexpr Refusal kMissingSecret{"missing_secret", "The item has no value for the connector."};
// The code also covers a redirect, which is reported and not followed. Refused credentials and
// incorrect answers have codes of their own.
inline constexpr Refusal kDestinationError{"destination_error", "The destination returned an error."};
inline constexpr Refusal kDestinationRedirect{"destination_error", "The destination sent a redirect. Tovrel does not follow redirects."};
inline constexpr Refusal kDestinationNotFound{"destination_not_found", "The destination has no record for these parameters."};
inline constexpr Refusal kDestinationRefused{"destination_refused", "The destination refused the stored credential."};
inline constexpr Refusal kDestinationUnreachable{"destination_unreachable", "The destination did not answer correctly."};
inline constexpr Refusal kTlsFailed{"tls_failed", "The TLS connection failed. The certificate is not trusted or does not match the host."};
inline constexpr Refusal kOutputNotJson{"bad_output", "The destination output is not JSON."};
inline constexpr Refusal kOutputNotOneRecord{"bad_output", "The destination output is not one record."};
// The limit is part of the fixed text, unlike in output_too_large, which prints its argument and
// uses the code capture_refused.
inline constexpr Refusal kOutputTooLarge{"bad_output", "The destination response is larger than 64 KiB."};
// Kept apart from bad_output, which is about form and size. The message quotes nothing of the
// output, so it cannot repeat the secret.
inline constexpr Refusal kOutputBlocked{"output_blocked", "The output contained the stored secret. Tovrel blocked it."};

// ---- messages with a detail ----

// approval_timeout: "The owner did not answer in {} seconds. ..."
WireResponse approval_timeout(std::uint64_t seconds);
// too_many_requests: "This agent has {} credential requests that are open or new in the last hour. ..."
WireResponse too_many_requests(std::uint64_t count);
// invalid_request: "The length must be {} to {}."
WireResponse length_out_of_range(std::uint32_t min, std::uint32_t max);
// capture_refused, with the detail of the case.
WireResponse command_timed_out(std::uint64_t seconds);
// Takes the limit in KiB, not in bytes and not the size found: a limit of 65536 bytes is passed as
// 64.
WireResponse output_too_large(std::uint64_t kib);
// The code is signed and printed as given, so -1 appears as "-1".
WireResponse command_failed(int exit_code);
WireResponse too_few_lines(std::uint32_t lines);
// The text adds the quotation marks around the label, so pass it without them.
WireResponse label_not_found(std::string_view label);
// review_required and item_archived name the item.
WireResponse review_required(std::uint64_t item_id);
// Offers the agent no remedy, whereas review_required names the step of the owner that makes the
// item usable again.
WireResponse item_archived(std::uint64_t item_id);
// invalid_params carries the message of the failed parameter check.
WireResponse invalid_params(std::string message);

}  // namespace tovrel::agent::wire::vocabulary
