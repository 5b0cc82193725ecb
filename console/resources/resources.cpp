/*
 * Keeps the console's texts in two constant tables, one searched by number and one by string key,
 * with an English and a Japanese text in each row. A lookup scans its table from the top and then
 * lets Pick settle the language: a nonzero argument wins, otherwise the shared g_language decides,
 * which is filled from the platform on first use. SetLanguage belongs before the first lookup,
 * because texts already fetched don't change with it. Messages and Texts hand out the tables
 * themselves, so a check can walk every row.
 */
#include "console/resources/resources.h"

#include "platform/codepage.h"

namespace res {

namespace {

// 0 means not chosen yet, and Language() then asks the platform. Shared by all lookups that name
// no language.
int g_language = 0;

// The numbers have gaps, such as 3 to 13 and 63 to 68, so a row is found by its id and never by
// its position. Ids must stay unique, because the first match wins and a later duplicate would
// never be reached. A row with "%s" needs it in both languages, or FormatMessage drops the
// argument in one of them. Some rows aren't sentences to show: 2 holds a file name and 68 a
// charset line ending in a newline, so their exact text matters.
constexpr MessageEntry kMessages[] = {
    {1, "The information could not be found", "情報が取得できませんでした。"},
    {2, "README-EN.TXT", "README.TXT"},
    {3, "Old version detected.\nDo you want to download the latest edition?",
     "古いバージョンを使用しているようです。\n最新版をダウンロードしますか？"},
    {13, "Export success", "エクスポートは成功しました。"},
    {14, "Export failed\n(talbackup.exe) not found!", "エクスポートは出来ませんでした。\n(talbackup.exeが見つかりません。)"},
    {15, "Import succeeded.", "インポートは成功しました。"},
    {16, "Import failed.\n(talbackup.exe not found)", "インポートは出来ませんでした。\n(talbackup.exeが見つかりません。)"},
    {17, "Settings changed.\nPlease, restart service.",
     "設定を変更しました。\n変更した設定はサービスの再開後に有効になります。"},
    {18, "already existing name.", "登録されているリスト名です。"},
    {19, "name was not found.", "登録されていないリスト名です。"},
    {20, "already existing name.", "登録されているメンバー名です。"},
    {21, "name was not found.", "登録されていないメンバー名です。"},
    {22, "Account Folder", "ｱｶｳﾝﾄ ﾌｫﾙﾀﾞｰ"},
    {23, "PDC not found.", "PDCが見つかりません。"},
    {24, "Manager", "ﾏﾈｰｼﾞｬｰ"},
    {25, "Illegal password.", "パスワードが違います。"},
    {26, "Enter a password.", "パスワードを入力してください。"},
    {27, "Add", "登録"},
    {28, "Start", "開始"},
    {29, "Service started.", "サービスが開始されました。"},
    {30, "The service could not start", "サービスが開始できませんでした。"},
    {31, "It wasn't possible to start\nbecause service wasn't incorporated.",
     "サービスが組込まれていないため\n開始できませんでした。"},
    {32, "Service was stopped.", "サービスが停止されました。"},
    {33, "The service could not stop.", "サービスが停止できませんでした。"},
    {34, "Service isn't inserted.", "サービスが組込まれていません。"},
    {35, "Incorporated Service deleted.", "組込まれているサービスを削除しました。"},
    {36, "It wasn't possible to delete because the service could not stop.",
     "サービスが停止できない為削除できませんでした。"},
    {37, "The service could not be deleted.", "サービスを削除できませんでした。"},
    {38, "It wasn't possible to delete\nbecause service wasn't incorporated.",
     "サービスが組込まれていないため\n削除できませんでした。"},
    {39, "Service was inserted.(%s)", "サービスが組込まれました。(%s) "},
    {40, "Service wasn't inserted.(%s)", "サービスが組込まれませんでした。(%s)"},
    {41, "Service is already inserted.(%s)", "サービスは既に組込まれています。(%s)"},
    {42, "Multi thread of %s", "マルチスレッドで %s を実行する。"},
    {43, "Uses a Membership Account", "所属ドメインのアカウントを使用する："},
    {44, "Account Folder", "アカウント フォルダー"},
    {45, "At the end of the folder name, the '\\' mark is necessary.", "フォルダ名の最後は'\\'マークが必要です。"},
    {46, "SMTP Receiver isn't registered on the service.\nRegister for the service?",
     "SMTP Reciverがサービスに登録されていません。\nサービスに登録しますか？"},
    {47, "Execution stopped.", "実行は中止しました。"},
    {48, "Illegal password.", "パスワードが違います。"},
    {49, "Enter a password.", "パスワードを入力してください。"},
    {50, "Service was inserted.(%s)", "サービスが組込まれました。(%s)"},
    {51, "Service wasn't inserted.(%s)", "サービスが組込まれませんでした。(%s) "},
    {52, "Service is already inserted.(%s)", "サービスは既に組込まれています。(%s)"},
    {53, "Certificate file(IMAP4)", "証明書ファイル(IMAP4)"},
    {54, "Certificate file(POP3)", "証明書ファイル(POP3)"},
    {55, "Certificate file(SMTP)", "証明書ファイル(SMTP)"},
    {56, "Private key file(IMAP4)", "個人鍵ファイル(IMAP4)"},
    {57, "Private key file(POP3)", "個人鍵ファイル(POP3)"},
    {58, "Private key file(SMTP)", "個人鍵ファイル(SMTP)"},
    {59, "Update a virus filter?", "ウイルスフィルタを更新しますか？"},
    {60, "Download virus data....", "ウイルス情報をダウンロード...."},
    {61, "Update success.", "更新しました。"},
    {62, "Update failure.", "更新は失敗しました。"},
    {63, "It wasn't updated.", "更新しませんでした。"},
    {68, "charset=ascii\n", "charset=iso-2022-jp\n"},
    {78, "The folder can not be opened.\n There is not a right of access or can't connect the device.\n Stopped the program.\nSpool folder= [%s]",
     "指定したフォルダは、開けませんでした。\nこのコンピュータにはアクセス権がないか、接続できないデバイスを指定している可能性があるため、設定を中止します。\nメール作業フォルダ= [%s]"},
    {80, "LDAP Server", "LDAP ｻｰﾊﾞｰ"},
    {81, "Group", "ｸﾞﾙｰﾌﾟ名"},
    {82, "Local Group", "ﾛｰｶﾙｸﾞﾙｰﾌﾟ"},
    {83, "Invalid value '0'", "’0は無効な設定値です。"},
    {84, "Address too long. (255 bytes max)", "アドレスが長すぎます。(最大255Byte)"},
};

// A key is matched as a whole, including the part before the dot, so "142.1157" and "167.1157" are
// separate texts. Keys must be unique, as the first match wins. The Japanese texts for apply, yes
// and no carry an "&" with a letter, which the English ones don't; lookups return it as stored, so
// whoever shows the text has to deal with it.
constexpr Entry kTexts[] = {
    // Message boxes and the property sheet.
    {"app.caption", "mailconsole", "mailconsole"},
    {"sheet.ok", "OK", "OK"},
    {"sheet.cancel", "Cancel", "キャンセル"},
    {"sheet.apply", "Apply", "適用(&A)"},
    {"sheet.yes", "Yes", "はい(&Y)"},
    {"sheet.no", "No", "いいえ(&N)"},
    {"page.137", "Setup", "セットアップ"},
    {"page.158", "SSL", "SSL"},
    {"page.129", "Domain", "ドメイン"},
    {"page.143", "Service", "サービス"},
    {"page.135", "Relay", "リレー"},
    {"page.136", "Aliases", "エイリアス"},
    {"page.130", "Lists", "リスト"},
    {"page.131", "Logging", "ログ"},
    {"page.132", "Mail filter", "メールフィルタ"},
    {"page.102", "Virus check", "ウイルスチェック"},
    {"page.138", "About", "バージョン情報"},
    {"page.later", "These settings are not available in this version of the console.",
     "このバージョンのコンソールでは、この設定は使用できません。"},
    // About page.
    {"138.product", "KORVA mailconsole", "KORVA mailconsole"},
    {"138.backup", "Backup of the settings", "設定のバックアップ"},
    {"138.1044", "Export", "エクスポート"},
    {"138.1045", "Import", "インポート"},
    {"138.1241", "KORVA on the Web", "KORVA Webサイト"},
    {"138.1251", "Check for latest Version.", "最新バージョンを確認する。"},
    {"138.components", "Components", "コンポーネント"},
    // Service page.
    {"143.services", "Services", "サービス"},
    {"143.port", "Port", "ポート"},
    {"143.stop", "Stop", "停止"},
    {"143.remove", "Remove", "削除"},
    {"143.details", "Details", "詳細"},
    {"143.sigupd", "SIGUPD", "SIGUPD"},
    // Management of Account.
    {"142.caption", "Management of Account", "アカウントの管理"},
    {"142.kind", "Account kind", "アカウントの種類"},
    {"142.1009", "Windows account", "Windowsアカウント"},
    {"142.1008", "Soft account", "ソフトアカウント"},
    {"142.1142", "LDAP Account", "LDAPアカウント"},
    {"142.1157", "Detail", "詳細"},
    {"142.1058", "View", "参照"},
    {"142.pdc", "PDC", "PDC"},
    {"142.browse", "Account folder", "アカウント フォルダーの選択"},
    // LDAP Details.
    {"167.caption", "LDAP Details", "LDAPの詳細"},
    {"167.server", "Server", "サーバー"},
    {"167.schema", "Schema", "スキーマ"},
    {"167.1148", "LDAP Server", "LDAPサーバー"},
    {"167.1149", "Port", "ポート"},
    {"167.1150", "Username", "ユーザー名"},
    {"167.1151", "Password", "パスワード"},
    {"167.1162", "RDN", "RDN"},
    {"167.1152", "Base DN", "ベースDN"},
    {"167.1161", "Scope", "スコープ"},
    {"167.1163", "objectClass", "objectClass"},
    {"167.1160", "Mail Group", "メールグループ"},
    {"167.1157", "UID", "UID"},
    {"167.1159", "UserPassword", "UserPassword"},
    {"167.1155", "DisplayName", "DisplayName"},
    {"167.1154", "HomeDirectory", "HomeDirectory"},
    {"167.1156", "Member", "Member"},
    {"167.1158", "Accountcontrol", "Accountcontrol"},
    {"167.1153", "code", "コード"},
    // System password.
    {"160.caption", "Confirming of System Management Password", "システム管理パスワードの確認"},
    {"160.label", "Enter the system management password.", "システム管理パスワードを入力してください。"},
    {"160.password", "Password:", "パスワード:"},
    // Account of Services.
    {"svcacct.caption", "Account of Services", "サービスのアカウント"},
    {"svcacct.intro", "Account the mail services run under:", "メールサービスを実行するアカウント:"},
    {"svcacct.localsystem", "LocalSystem", "ローカルシステム"},
    {"svcacct.account", "Account", "アカウント"},
    {"svcacct.name", "Account:", "アカウント:"},
    {"svcacct.password", "Password:", "パスワード:"},
    // Warning:Message ID.
    {"msgid.caption", "Warning:Message ID", "警告:メッセージID"},
    {"msgid.label",
     "The message ID of the SMTP Receiver has not been set.\nEnter the number its message IDs start from.",
     "SMTPレシーバーのメッセージIDが設定されていません。\nメッセージIDの開始番号を入力してください。"},
    {"msgid.number", "Message ID:", "メッセージID:"},
};

// 0 means the caller named no language. The lookups compare the result with kJapanese alone, so
// any other value, 1036 for example, gives the English text.
int Pick(int language) { return language ? language : Language(); }

}  // namespace

// Affects later lookups only. Passing 0 clears the choice, and the next Language() call asks the
// platform again.
void SetLanguage(int language) { g_language = language; }

// The platform's answer is kept after the first call, so a later change of the system language
// isn't noticed while the program runs.
int Language() {
  if (!g_language) g_language = platform::UiLanguage();
  return g_language;
}

// The pointer leads to a string literal in the table: it stays valid for the whole run and must
// not be freed. The language is settled only after a row matches, so an unknown number doesn't
// cause the platform to be asked.
const char* Message(int id, int language) {
  for (const MessageEntry& m : kMessages) {
    if (m.id == id) return Pick(language) == kJapanese ? m.japanese : m.english;
  }
  return "";
}

// Needs no language, since a row always carries both texts.
bool HasMessage(int id) {
  for (const MessageEntry& m : kMessages) {
    if (m.id == id) return true;
  }
  return false;
}

// Works on a copy, as the table is constant. Message 39 with "KRVARS" gives "Service was
// inserted.(KRVARS)" in English. Only the first "%s" is replaced and the result isn't searched
// again, so a "%s" inside the argument stays as it is. A message without the marker, or an unknown
// number, comes back without the argument.
std::string FormatMessage(int id, std::string_view arg, int language) {
  std::string text = Message(id, language);
  size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, arg);
  return text;
}

// A known key gives a pointer that stays valid for the whole run. For an unknown key the pointer
// leads to a buffer that the next unknown key on the same thread overwrites, so a caller that
// keeps such a result must copy it first.
const char* Text(std::string_view key, int language) {
  for (const Entry& e : kTexts) {
    if (key == e.key) return Pick(language) == kJapanese ? e.japanese : e.english;
  }
  // Unknown keys show themselves, so a missing text is seen at once.
  static thread_local std::string unknown;
  // The key is copied because a string_view need not end in a zero byte and may refer to text that
  // is gone after the call. With one buffer per thread, lookups on different threads don't
  // overwrite each other.
  unknown = key;
  return unknown.c_str();
}

// Text() returns something even for an unknown key, so this is the direct way to learn whether a
// key exists.
bool HasText(std::string_view key) {
  for (const Entry& e : kTexts) {
    if (key == e.key) return true;
  }
  return false;
}

// The caller may read indexes 0 to count - 1 of a table it doesn't own. The rows come in table
// order, with the gaps between the ids still there.
const MessageEntry* Messages(size_t& count) {
  // Taken from the array's own size, so added rows are counted without a second number to update.
  // This works only on the array itself, not on the pointer returned below.
  count = sizeof kMessages / sizeof kMessages[0];
  return kMessages;
}

// Same contract as Messages(), but for the rows found by key. The count is written on every call,
// so its earlier value doesn't matter.
const Entry* Texts(size_t& count) {
  count = sizeof kTexts / sizeof kTexts[0];
  return kTexts;
}

}  // namespace res
