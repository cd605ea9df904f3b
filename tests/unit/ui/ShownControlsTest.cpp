// The configuration dialog's table of controls: every key of the configuration file is shown by
// exactly one control on one page, or is one the dialog leaves alone; each control edits its own
// keys and no others.
#include "CVZuzi/CVZuziUI/ViewRules.h"
#include "common/settings/SettingsSchema.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

using namespace cvtest;

// The keys the dialog does not show: saving keeps them as received.
const std::set<std::string> NOT_SHOWN{
    "AccountId",         "SpoolerId",        "KeyId",      "PublicKey",   "BackupEnabled",
    "ConcurrentUploads", "EnableCurlDbgLog", "IpcPort",    "IpcForceIP4", "IpcListenAll",
    "MaxConnIdleSecs",   "RescanSecs",       "MetricsFile"};

// What is wrong with where a table puts the keys, one line a fault.
std::vector<std::string> placementFaults(const std::vector<ui::ShownControl>& table)
{
    // Every name a control lists adds the control's page under that name. A key listed twice gets
    // two entries, whether on two pages or the same one, so the count alone exposes the repeat.
    std::map<std::string, std::vector<ui::Page>> pagesOf;
    for (const ui::ShownControl& control : table)
        for (const char* name : control.keys)
            pagesOf[name].push_back(control.page);
    std::vector<std::string> faults;
    // Each schema key is checked once. A key that no control lists misses in the map and counts 0.
    // A key in NOT_SHOWN must count 0 and any other key exactly 1, so a key yields at most one
    // fault here.
    for (const SettingsSchema::Key& key : SettingsSchema::keys()) {
        const auto placed = pagesOf.find(key.name);
        const std::size_t count = placed == pagesOf.end() ? 0 : placed->second.size();
        if (NOT_SHOWN.contains(key.name) && count != 0)
            faults.push_back(std::string(key.name) + " is shown");
        if (!NOT_SHOWN.contains(key.name) && count != 1)
            faults.push_back(std::string(key.name) + " is shown " + std::to_string(count) + " times");
    }
    // These are names that controls list but the schema does not know. std::map visits them in
    // name order, so these faults follow the schema-key faults alphabetically.
    for (const auto& [name, pages] : pagesOf)
        if (!SettingsSchema::find(name))
            faults.push_back(name + " is no key");
    // This checks the NOT_SHOWN list itself, so a misspelt entry there cannot quietly exempt
    // nothing.
    for (const std::string& name : NOT_SHOWN)
        if (!SettingsSchema::find(name))
            faults.push_back(name + " is no key");
    // Fault order is schema keys first, then unknown names from the table, then unknown NOT_SHOWN
    // entries. The multi-fault expectation in the test below depends on this order.
    return faults;
}

TEST(ShownControls, EveryKeyIsOnOnePageOrLeftAlone)
{
    // The real table must yield no faults; an empty vector compares equal only when nothing was
    // found.
    EXPECT_EQ(placementFaults(ui::shownControls()), std::vector<std::string>{});

    // No control may appear twice in the table. insert's second member is false on a repeat, and
    // the message names the control by its integer value.
    std::set<ui::Control> controls;
    for (const ui::ShownControl& control : ui::shownControls())
        EXPECT_TRUE(controls.insert(control.control).second) << "control " << static_cast<int>(control.control);

    // The check itself: a key dropped, a key on two pages, one on the same page twice, an unknown one.
    std::vector<ui::ShownControl> dropped = ui::shownControls();
    // The expectations below hold only while this second entry lists EnableLogging alone. The
    // replacement at 82 shows this, since it reports no other key at zero.
    dropped.erase(dropped.begin() + 1); // "EnableLogging"
    EXPECT_EQ(placementFaults(dropped), std::vector<std::string>{"EnableLogging is shown 0 times"});
    std::vector<ui::ShownControl> twice = ui::shownControls();
    // The copy is first put on another page, then back on its original page at 79. Both give count
    // 2, so a repeat on the same page is caught as well.
    twice.push_back(twice[1]);
    twice.back().page = ui::Page::System;
    EXPECT_EQ(placementFaults(twice), std::vector<std::string>{"EnableLogging is shown 2 times"});
    twice.back().page = twice[1].page;
    EXPECT_EQ(placementFaults(twice), std::vector<std::string>{"EnableLogging is shown 2 times"});
    std::vector<ui::ShownControl> wrong = ui::shownControls();
    // A single edit yields three faults in order: EnableLogging dropped, IpcPort (a left-alone
    // key) now shown, and a misspelt name that is no key.
    wrong[1].keys = {"IpcPort", "EnableLoging"};
    EXPECT_EQ(placementFaults(wrong), (std::vector<std::string>{"EnableLogging is shown 0 times", "IpcPort is shown",
                                                                "EnableLoging is no key"}));
}

// Two configurations that differ in every key the dialog shows.
const char* const FIRST = R"({
    "AccountId": "acct", "SpoolerId": 5, "KeyId": 7, "PublicKey": "key",
    "AllowRemoteConfig": false, "EnableLogging": false, "BackupExpireSecs": 1234, "BackupFolder": "/a/backup",
    "SmtpHost": "smtp://a.example", "SmtpOverSSL": false, "SmtpRecipient": "ra@example", "SmtpSender": "sa@example",
    "SmtpEnableAuth": false, "SmtpUseDefaultCreds": false, "SmtpUser": "ua", "SmtpPass": "pa",
    "UseProxy": false, "UseDefaultProxy": false, "ProxyURI": "http://pa:3128",
    "AuthenticateWithProxy": false, "UseAccountCredentials": false, "ProxyAuthenticationMethod": "NTLM",
    "ProxyUserName": "pua", "ProxyPassword": "ppa",
    "ReceiveFolder": "/a/in", "IgnoredExtension": ["tmp"], "SrvFileExts": ["tif"], "SpoolFolder": "/a/out",
    "MinFilesToZip": 0, "UseDirName": false, "SrvURL": "https://a.example/", "SrvURL2": "https://a2.example/"})";
// SECOND sets BandwidthLimit while FIRST leaves it out, so that key differs through FIRST's unset
// value. IgnoredExtension empty against ["tmp"] and MinFilesToZip -8 against 0 also differ. The
// NOT_SHOWN keys stay identical, so they must not appear in the difference.
const char* const SECOND = R"({
    "AccountId": "acct", "SpoolerId": 5, "KeyId": 7, "PublicKey": "key",
    "AllowRemoteConfig": true, "EnableLogging": true, "BackupExpireSecs": 86400, "BackupFolder": "/b/backup",
    "SmtpHost": "smtp://b.example", "SmtpOverSSL": true, "SmtpRecipient": "rb@example", "SmtpSender": "sb@example",
    "SmtpEnableAuth": true, "SmtpUseDefaultCreds": true, "SmtpUser": "ub", "SmtpPass": "pb",
    "UseProxy": true, "UseDefaultProxy": true, "ProxyURI": "http://pb:3128",
    "AuthenticateWithProxy": true, "UseAccountCredentials": true, "ProxyAuthenticationMethod": "Basic",
    "ProxyUserName": "pub", "ProxyPassword": "ppb",
    "ReceiveFolder": "/b/in", "IgnoredExtension": [], "SrvFileExts": ["pdf", "xml"], "SpoolFolder": "/b/out",
    "MinFilesToZip": -8, "UseDirName": true, "SrvURL": "https://b.example/", "SrvURL2": "https://b2.example/",
    "BandwidthLimit": "512k"})";

// Keys are compared by the value each writes from the parsed fields, not by the received JSON. Two
// inputs that normalise to the same written value therefore count as equal.
std::set<std::string> keysThatDiffer(const Settings& a, const Settings& b)
{
    std::set<std::string> names;
    for (const SettingsSchema::Key& key : SettingsSchema::keys())
        if (!(key.written(a.fields()) == key.written(b.fields())))
            names.insert(key.name);
    return names;
}

TEST(ShownControls, EachControlEditsItsOwnKeysAndNoOthers)
{
    TempProductFolder product;
    const Settings first(json::strToObject(FIRST)), second(json::strToObject(SECOND));
    std::set<std::string> shownKeys;
    for (const ui::ShownControl& control : ui::shownControls())
        shownKeys.insert(control.keys.begin(), control.keys.end());
    // ASSERT stops the test here. If the fixtures did not differ in exactly the shown keys, the
    // per-control edits below could pass or fail for reasons unrelated to the controls.
    ASSERT_EQ(keysThatDiffer(first, second), shownKeys) << "the fixture differs in every shown key";

    const ui::ShownSettings shownFirst = ui::ShownSettings::from(first), shownSecond = ui::ShownSettings::from(second);
    for (const ui::ShownControl& control : ui::shownControls()) {
        // Any failure below carries the control's first key. This needs every control to list at
        // least one key.
        SCOPED_TRACE(control.keys.front());
        // The value is of the kind the control holds; a choice selects one of its entries.
        for (const ui::ControlValue& value : {shownFirst[control.control], shownSecond[control.control]}) {
            switch (control.kind) {
            case ui::ControlKind::Check:
                EXPECT_TRUE(std::holds_alternative<bool>(value));
                break;
            case ui::ControlKind::Text:
                EXPECT_TRUE(std::holds_alternative<std::string>(value));
                break;
            case ui::ControlKind::Choice:
                // ASSERT here means std::get below never meets another alternative, so it cannot
                // throw bad_variant_access.
                ASSERT_TRUE(std::holds_alternative<std::int64_t>(value));
                EXPECT_GE(std::get<std::int64_t>(value), 0);
                // A choice value is an index into the control's labels, so it must lie in [0,
                // choices.size()).
                EXPECT_LT(std::get<std::int64_t>(value), static_cast<std::int64_t>(control.choices.size()));
                break;
            // A retention holds an integer like a choice, but no bound is checked for it.
            case ui::ControlKind::Retention:
                EXPECT_TRUE(std::holds_alternative<std::int64_t>(value));
                break;
            }
        }
        // Only this one control takes SECOND's value over FIRST's. Saving onto first must then
        // change exactly the keys the control lists, so a control that writes a neighbour's key,
        // or writes nothing, fails.
        ui::ShownSettings edited = shownFirst;
        edited[control.control] = shownSecond[control.control];
        const std::set<std::string> changed = keysThatDiffer(ui::editedSettings(first, edited), first);
        EXPECT_EQ(changed, std::set<std::string>(control.keys.begin(), control.keys.end()));
    }
}

TEST(ShownControls, ChoicesAndTextsAreTheDialogsOwn)
{
    TempProductFolder product;
    const auto choices = [](ui::Control control) { return ui::shownControl(control).choices; };
    using Labels = std::vector<std::string>;
    // Labels are compared in order, because a Choice value is the position in this list. The proxy
    // cases below store indexes 0 to 2 against these lists.
    EXPECT_EQ(choices(ui::Control::SmtpCreds), (Labels{"Use Current User Credentials", "Use Specified Credentials"}));
    EXPECT_EQ(choices(ui::Control::ProxyKind), (Labels{"No Proxy", "Use System Default", "Use Proxy URL"}));
    EXPECT_EQ(choices(ui::Control::ProxyAuth),
              (Labels{"No Proxy Authentication", "Use Default Credentials", "Use Specified Credentials"}));
    // The position in this list is what proxyAuthMethodEnum returns, as the loop at 199 checks.
    EXPECT_EQ(choices(ui::Control::ProxyAuthType), (Labels{"Negotiate", "NTLM", "Digest", "Auto", "Basic"}));

    // Each way through a proxy, shown and read back.
    const struct {
        // keys is a JSON fragment spliced into a minimal object. kind and auth are the expected
        // ProxyKind and ProxyAuth indexes. The first case shows that UseProxy false gives 0 even
        // with UseDefaultProxy true, and that AuthenticateWithProxy false gives 0 even with
        // UseAccountCredentials true.
        const char* keys;
        std::int64_t kind, auth;
    } proxies[] = {
        {R"("UseProxy": false, "UseDefaultProxy": true, "AuthenticateWithProxy": false, "UseAccountCredentials": true)",
         0, 0},
        {R"("UseProxy": true, "UseDefaultProxy": true, "AuthenticateWithProxy": true, "UseAccountCredentials": true)",
         1, 1},
        {R"("UseProxy": true, "UseDefaultProxy": false, "AuthenticateWithProxy": true, "UseAccountCredentials": false)",
         2, 2},
    };
    // none holds only account and spooler, so the proxy flags saved onto it come from the edited
    // choices alone.
    const Settings none(json::strToObject(R"({"AccountId": "a", "SpoolerId": 5})"));
    for (const auto& proxy : proxies) {
        const Settings settings(
            json::strToObject(std::string(R"({"AccountId": "a", "SpoolerId": 5, )") + proxy.keys + "}"));
        const ui::ShownSettings shown = ui::ShownSettings::from(settings);
        EXPECT_EQ(std::get<std::int64_t>(shown[ui::Control::ProxyKind]), proxy.kind) << proxy.keys;
        EXPECT_EQ(std::get<std::int64_t>(shown[ui::Control::ProxyAuth]), proxy.auth) << proxy.keys;
        ui::ShownSettings edited = ui::ShownSettings::from(none);
        edited[ui::Control::ProxyKind] = proxy.kind;
        edited[ui::Control::ProxyAuth] = proxy.auth;
        const Settings saved = ui::editedSettings(none, edited);
        const Inet::InetCfg& inet = saved.inetCfg();
        // Kind 0 clears UseProxy, 1 sets it along with UseDefaultProxy, and 2 sets UseProxy alone.
        // For example, kind 2 saves useProxy true and useDefaultProxy false; auth maps the same
        // way onto its two flags.
        EXPECT_EQ(inet.useProxy(), proxy.kind != 0) << proxy.keys;
        EXPECT_EQ(inet.useDefaultProxy(), proxy.kind == 1) << proxy.keys;
        EXPECT_EQ(inet.authWithProxy(), proxy.auth != 0) << proxy.keys;
        EXPECT_EQ(inet.useAccountCreds(), proxy.auth == 1) << proxy.keys;
    }

    // Each proxy authentication method, chosen and shown again; with nothing chosen, the first.
    for (const std::int64_t chosen : {-1, 0, 1, 2, 3, 4}) {
        ui::ShownSettings edited = ui::ShownSettings::from(none);
        edited[ui::Control::ProxyAuthType] = chosen;
        const Settings saved = ui::editedSettings(none, edited);
        const std::int64_t expected = std::max<std::int64_t>(chosen, 0);
        EXPECT_EQ(saved.inetCfg().proxyAuthMethodEnum(), expected) << chosen;
        EXPECT_EQ(std::get<std::int64_t>(ui::ShownSettings::from(saved)[ui::Control::ProxyAuthType]), expected)
            << chosen;
    }

    // An empty accepted list is shown as not known; that text reads back as an empty field does.
    EXPECT_EQ(ui::extsText(Settings::CfgFileExts(), ui::EmptyExts::Unknown), "<unknown>");
    EXPECT_EQ(ui::extsText(Settings::CfgFileExts(), ui::EmptyExts::Blank), "");
    const Settings pdf(json::strToObject(R"({"AccountId": "a", "SpoolerId": 5, "SrvFileExts": ["pdf"]})"));
    // blank starts as a copy of unknown, so the two differ only in the AcceptedExts text.
    ui::ShownSettings unknown = ui::ShownSettings::from(pdf), blank = unknown;
    unknown[ui::Control::AcceptedExts] = std::string("<unknown>");
    blank[ui::Control::AcceptedExts] = std::string();
    EXPECT_TRUE(ui::editedSettings(pdf, unknown) == ui::editedSettings(pdf, blank));
    EXPECT_FALSE(ui::editedSettings(pdf, unknown) == pdf);
}

// A count of files that is no count keeps the received one; the largest count is taken.
TEST(ShownControls, TheZipCountIsTakenOnlyWhenItIsACount)
{
    TempProductFolder product;
    const Settings received(json::strToObject(R"({"AccountId": "a", "SpoolerId": 5, "MinFilesToZip": -8})"));
    ui::ShownSettings shown = ui::ShownSettings::from(received);
    // The received -8 is held as 2, and the field shows that value. Typed text that is no count
    // keeps this 2 as well.
    EXPECT_EQ(std::get<std::string>(shown[ui::Control::MinFilesToZip]), "2");
    const struct {
        const char* typed;
        std::uint32_t taken;
    } cases[] = {{"3", 3}, {"0", 0}, {"4294967295", 4294967295u}, {"4294967296", 2}, {"", 2}, {"12a", 2}, {"-1", 2}};
    for (const auto& c : cases) {
        shown[ui::Control::MinFilesToZip] = std::string(c.typed);
        EXPECT_EQ(ui::editedSettings(received, shown).minFileCountToZip(), c.taken) << c.typed;
    }
}

} // namespace
