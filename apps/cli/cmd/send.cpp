/*
 * Uploads one document. It parses flags, rejects extra arguments or more than one explicit source,
 * then loads the configuration and makes sure an access token is valid. It uploads from the chosen
 * source and prints the title and both URLs, and with --open it also opens the document. With no
 * source flag it reads the clipboard when stdin is a character device, and stdin otherwise.
 */
#include "client/oauth.h"
#include "cmd/commands.h"
#include "cmd/operations.h"
#include "platform/flags.h"
#include "platform/text.h"

namespace tovelin::cli {

namespace errors = platform::errors;

Error runSend(const Args& rest, std::ostream& out, std::ostream& err) {
  platform::FlagSet flags("send", err);
  std::string& title =
      flags.String("title", "", "Override the document title (defaults to today's date)");
  std::string& file =
      flags.String("file", "", "Upload a UTF-8 markdown/text file or supported image file");
  bool& fromStdin = flags.Bool("stdin", false, "Read document content from standard input");
  bool& fromClipboard =
      flags.Bool("clipboard", false, "Read document content from the system clipboard");
  std::string& ttl = flags.String("ttl", "", "Document TTL: 1h, 1d, 3d, or 7d");
  bool& open = flags.Bool("open", false, "Open the uploaded document in a browser");
  if (Error e = flags.Parse(rest)) return e;
  if (!flags.Args().empty()) {
    return errors::New("unexpected arguments: " + platform::BracketList(flags.Args()));
  }
  // A whitespace-only --file counts as no file.
  const bool fromFile = !platform::IsBlank(file);
  // Booleans add up to the number of sources chosen; for example, --file a.md --stdin gives 2 and
  // is refused.
  if (int(fromFile) + int(fromStdin) + int(fromClipboard) > 1) {
    return errors::New("choose only one input source: --file, --stdin, or --clipboard");
  }

  Result<client::Config> loaded = ops().LoadConfig();
  if (!loaded) return loaded.error();
  const platform::Context& ctx = processContext();
  Result<client::EnsuredToken> ensured =
      ops().EnsureAccessToken(ctx, client::AuthIssuer, *loaded);
  if (!ensured) return ensured.error();
  // A rotated refresh token must be kept even when the upload then fails.
  if (ensured->refreshed) {
    if (Error e = ops().SaveConfig(ensured->config)) return e;
  }
  const std::string& base = ensured->config.BaseURL;
  const std::string& token = ensured->config.AccessToken;

  Result<client::UploadResponse> sent;
  if (fromFile) {
    sent = ops().SendFile(ctx, base, token, file, title, ttl);
  } else if (fromStdin) {
    sent = ops().SendStdin(ctx, base, token, *stdinReader(), title, ttl);
  } else if (fromClipboard) {
    sent = ops().SendClipboard(ctx, base, token, title, ttl);
  } else {
    // A terminal or /dev/null as stdin selects the clipboard, while piped or redirected input is
    // uploaded as it is.
    Result<bool> terminal = ops().defaultStdinIsTerminal();
    if (!terminal) return errors::Wrap("inspect stdin", terminal.error());
    sent = *terminal ? ops().SendClipboard(ctx, base, token, title, ttl)
                     : ops().SendStdin(ctx, base, token, *stdinReader(), title, ttl);
  }
  if (!sent) return sent.error();

  out << "Uploaded " << platform::Quote(sent->Title) << "\nDocument: " << sent->DocumentURL
      << "\nLibrary: " << sent->LibraryURL << "\n";
  if (!open) return Error();
  // Flushed so the result is already printed if the opener fails or writes output of its own.
  out.flush();
  // The upload has already succeeded here, so a failure to open is returned after the URLs were
  // shown.
  if (Error e = ops().OpenBrowser(sent->DocumentURL)) return errors::Wrap("open browser", e);
  out << "Opened document in browser.\n";
  return Error();
}

}  // namespace tovelin::cli
