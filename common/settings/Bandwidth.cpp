/*
 * Parses a bandwidth setting into a list of starts, sorted by minute of the week. The setting is
 * "off", one rate, or a weekly timetable of blank-separated "[Day[-Day]-]HH:MM,rate" slots. It
 * also tells which rate is in force at a moment and until when. Reader parses one item piece by
 * piece, advancing its position, and each Error carries a 1-based character position into the
 * whole text. No starts at all means no limit; "off" inside a timetable is stored as a start with
 * rate UNLIMITED.
 */
#include "common/settings/Bandwidth.h"

#include "foundation/platform/LocalTime.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace Bandwidth {

namespace {

// 7 × 24 × 60 = 10080 minutes.
constexpr int WEEK_MINUTES = 7 * 24 * 60;
constexpr std::array<const char*, 7> DAYS{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
// No line is faster than this: a larger number is a slip (and the product must not overflow).
constexpr std::uint64_t MAX_DIGITS = 9;

// The cast to unsigned char keeps negative char values, which std::isdigit must not receive, out
// of the call.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads the text at `at` (0-based into the whole value) as one item; `end` is past it.
class Reader {
public:
    // Keeps a reference to `text`, so the text must outlive the reader.
    Reader(const std::string& text, std::size_t at, std::size_t end) : m_text(text), m_at(at), m_end(end) {}

    // "off" is matched case-insensitively against the whole item. Otherwise the rate is at most 9
    // digits and an optional unit, defaulting to KiB/s: "512" and "512k" both give 524288, and
    // "2M" gives 2097152. 999999999 × 2^30 stays below 2^60, so the product never overflows.
    std::optional<Error> rate(std::uint64_t& bytesPerSec)
    {
        const std::size_t start = m_at;
        const std::string word = lower(m_text.substr(m_at, m_end - m_at));
        if (word == "off") {
            bytesPerSec = UNLIMITED;
            m_at = m_end;
            return std::nullopt;
        }
        std::uint64_t number = 0;
        std::size_t digits = 0;
        for (; m_at < m_end && isDigit(m_text[m_at]); ++m_at, ++digits) {
            if (digits == MAX_DIGITS)
                return Error{start + 1, "the rate \"" + word + "\" is too large"};
            number = number * 10 + static_cast<std::uint64_t>(m_text[m_at] - '0');
        }
        if (digits == 0)
            return Error{
                start + 1,
                "\"" + word +
                    "\" is not a rate: write \"off\", or a number with k (KiB/s), M (MiB/s) or G (GiB/s), as 512k"};
        std::uint64_t unit = 1024;
        if (m_at < m_end) {
            switch (m_text[m_at]) {
            case 'k':
            case 'K':
                unit = 1024;
                break;
            case 'm':
            case 'M':
                unit = 1024 * 1024;
                break;
            case 'g':
            case 'G':
                unit = 1024 * 1024 * 1024;
                break;
            default:
                return Error{m_at + 1, "\"" + m_text.substr(m_at, m_end - m_at) +
                                           "\" is not a unit of rate: write k (KiB/s), M (MiB/s) or G (GiB/s)"};
            }
            ++m_at;
        }
        // Anything after the unit is refused; for example, "5kb" fails at the "b".
        if (m_at < m_end)
            return Error{m_at + 1, "unexpected \"" + m_text.substr(m_at, m_end - m_at) + "\" after the rate"};
        bytesPerSec = number * unit;
        return std::nullopt;
    }

    // "Mon-", "Mon-Fri-" or nothing; a day set of bit i for day i (Monday 0).
    std::optional<Error> days(unsigned& set)
    {
        // With no day first, the slot applies to all seven days.
        set = 0x7f;
        const std::optional<int> first = day();
        if (!first)
            return std::nullopt;
        m_at += 3;
        if (m_at >= m_end || m_text[m_at] != '-')
            return Error{m_at + 1, "a day is followed by \"-\" and the time, as Mon-08:00"};
        ++m_at;
        int last = *first;
        if (const std::optional<int> second = day()) {
            last = *second;
            m_at += 3;
            if (m_at >= m_end || m_text[m_at] != '-')
                return Error{m_at + 1, "a range of days is followed by \"-\" and the time, as Mon-Fri-08:00"};
            ++m_at;
        }
        set = 0;
        // Walks forward through the week and wraps. Fri-Mon gives Friday, Saturday, Sunday and
        // Monday (bits 4, 5, 6 and 0). A range of one day, such as Mon-Mon, gives just that day.
        for (int d = *first;; d = (d + 1) % 7) {
            set |= 1u << d;
            if (d == last)
                break;
        }
        return std::nullopt;
    }

    std::optional<Error> time(int& minuteOfDay)
    {
        const std::size_t start = m_at;
        int hours = 0;
        std::size_t digits = 0;
        // Stops after three digits, so that an hour of three or more digits is refused below
        // rather than read as a number.
        for (; m_at < m_end && isDigit(m_text[m_at]) && digits < 3; ++m_at, ++digits)
            hours = hours * 10 + (m_text[m_at] - '0');
        if (digits == 0 || digits > 2 || m_at >= m_end || m_text[m_at] != ':')
            return Error{start + 1, "a slot begins with its time HH:MM (or a day first, as Mon-08:00)"};
        if (hours > 23)
            return Error{start + 1, "the hour " + std::to_string(hours) + " is past 23"};
        ++m_at;
        const std::size_t minuteAt = m_at;
        // Exactly two minute digits: "8:5" and "08:300" are both refused.
        if (m_end - m_at < 2 || !isDigit(m_text[m_at]) || !isDigit(m_text[m_at + 1]) ||
            (m_end - m_at > 2 && isDigit(m_text[m_at + 2])))
            return Error{minuteAt + 1, "the minutes are two digits, as 08:30"};
        const int minutes = (m_text[m_at] - '0') * 10 + (m_text[m_at + 1] - '0');
        if (minutes > 59)
            return Error{minuteAt + 1, "the minute " + std::to_string(minutes) + " is past 59"};
        m_at += 2;
        // For example, 08:30 gives 8 × 60 + 30 = 510.
        minuteOfDay = hours * 60 + minutes;
        return std::nullopt;
    }

    std::optional<Error> comma()
    {
        if (m_at >= m_end || m_text[m_at] != ',')
            return Error{m_at + 1, "the time is followed by \",\" and the rate, as 08:00,512k"};
        ++m_at;
        if (m_at >= m_end)
            return Error{m_at + 1, "the rate is missing after \",\""};
        return std::nullopt;
    }

private:
    // Does not move m_at; the callers step past the three letters. "Monday-" matches "Mon" and
    // then fails, because "d" is not "-".
    std::optional<int> day() const
    {
        if (m_end - m_at < 3)
            return std::nullopt;
        const std::string word = lower(m_text.substr(m_at, 3));
        for (std::size_t d = 0; d < DAYS.size(); ++d)
            if (word == DAYS[d])
                return static_cast<int>(d);
        return std::nullopt;
    }

    const std::string& m_text;
    std::size_t m_at;
    std::size_t m_end;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

} // namespace

// The position is 1-based.
std::string Error::text() const { return "at character " + std::to_string(position) + ": " + message; }

std::variant<Limit, Error> Limit::parse(const std::string& text)
{
    std::vector<std::pair<std::size_t, std::size_t>> items; // [begin, end) of each blank-separated item
    // Splits the text at spaces and tabs. A non-printable character anywhere is refused with its
    // position.
    for (std::size_t i = 0; i < text.size();) {
        if (isBlank(text[i])) {
            ++i;
            continue;
        }
        if (!std::isprint(static_cast<unsigned char>(text[i])))
            return Error{i + 1, "a character that has no place in a rate or a timetable"};
        const std::size_t begin = i;
        while (i < text.size() && !isBlank(text[i])) {
            if (!std::isprint(static_cast<unsigned char>(text[i])))
                return Error{i + 1, "a character that has no place in a rate or a timetable"};
            ++i;
        }
        items.emplace_back(begin, i);
    }
    if (items.empty())
        return Error{1, "empty: write \"off\" for no limit, a rate as 512k, or a timetable as 08:00,512k 18:00,off"};
    Limit limit;
    // A single item with no ":" or "," is one rate for the whole week. Anything else is read as
    // slots, so "512k 1M" fails in time().
    const bool oneRate = items.size() == 1 && text.find_first_of(":,") == std::string::npos;
    if (oneRate) {
        std::uint64_t rate = 0;
        if (std::optional<Error> e = Reader(text, items[0].first, items[0].second).rate(rate))
            return *e;
        // A lone "off" leaves no starts, meaning no limit. A rate gives one start, at Monday
        // 00:00, which is in force at every moment.
        if (rate != UNLIMITED)
            limit.m_starts.push_back({0, rate});
        return limit;
    }
    for (const auto& [begin, end] : items) {
        Reader reader(text, begin, end);
        unsigned days = 0;
        int minute = 0;
        std::uint64_t rate = 0;
        if (std::optional<Error> e = reader.days(days))
            return *e;
        if (std::optional<Error> e = reader.time(minute))
            return *e;
        if (std::optional<Error> e = reader.comma())
            return *e;
        if (std::optional<Error> e = reader.rate(rate))
            return *e;
        // Adds one start per day in the set; for example, Mon-Fri-08:00,512k adds starts at
        // minutes 480, 1920, 3360, 4800 and 6240.
        for (int d = 0; d < 7; ++d)
            if (days & (1u << d))
                limit.m_starts.push_back({d * 24 * 60 + minute, rate});
    }
    // Stable, so items with the same minute keep their written order, and atWeekSecond takes the
    // last of them.
    std::stable_sort(limit.m_starts.begin(), limit.m_starts.end(),
                     [](const Start& a, const Start& b) { return a.weekMinute < b.weekMinute; });
    return limit;
}

InForce Limit::atWeekSecond(std::int64_t weekSecond, std::chrono::system_clock::time_point now) const
{
    if (m_starts.empty())
        return {};
    const std::int64_t weekMinute = weekSecond / 60;
    // The last start at or before now; before the first, the week's last one (from last week).
    std::size_t current = m_starts.size() - 1;
    for (std::size_t i = 0; i < m_starts.size() && m_starts[i].weekMinute <= weekMinute; ++i)
        current = i;
    InForce result{m_starts[current].bytesPerSec, std::nullopt};
    // The next start with another rate, going round the week once.
    for (std::size_t step = 1; step <= m_starts.size(); ++step) {
        const Start& next = m_starts[(current + step) % m_starts.size()];
        if (next.bytesPerSec == result.bytesPerSec)
            continue;
        std::int64_t ahead = static_cast<std::int64_t>(next.weekMinute) * 60 - weekSecond;
        // A next start at or before now in the week comes next week. With starts on Monday to
        // Friday at 08:00 (512k) and 18:00 (off), Friday 20:00 is week second 417600. The next
        // start is Monday 08:00 at 28800 s, so ahead is 28800 − 417600 + 604800 = 216000 s, which
        // is 60 h.
        if (ahead <= 0)
            ahead += static_cast<std::int64_t>(WEEK_MINUTES) * 60;
        result.until = now + std::chrono::seconds(ahead);
        break;
    }
    return result;
}

InForce Limit::at(std::chrono::system_clock::time_point now) const
{
    if (m_starts.empty())
        return {};
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm local = localTime(t).value_or(std::tm{});
    // tm_wday counts from Sunday as 0. The shift makes Monday 0 and Sunday 6.
    const int day = (local.tm_wday + 6) % 7; // Monday 0
    const std::int64_t weekSecond =
        (static_cast<std::int64_t>(day) * 24 * 60 + local.tm_hour * 60 + local.tm_min) * 60 +
        std::min(local.tm_sec, 59);
    // `now` within its second, so that "until" falls on the minute.
    const auto wholeSecond = std::chrono::system_clock::from_time_t(t);
    return atWeekSecond(weekSecond, wholeSecond);
}

// Uses the largest unit that divides the rate exactly, else KiB/s: 2048k gives "2 MiB/s", and
// 1536k gives "1536 KiB/s".
std::string Limit::rateText(std::uint64_t bytesPerSec)
{
    if (bytesPerSec == UNLIMITED)
        return "off";
    if (bytesPerSec == 0)
        return "held";
    if (bytesPerSec % (1024 * 1024 * 1024) == 0)
        return std::to_string(bytesPerSec / (1024 * 1024 * 1024)) + " GiB/s";
    if (bytesPerSec % (1024 * 1024) == 0)
        return std::to_string(bytesPerSec / (1024 * 1024)) + " MiB/s";
    return std::to_string(bytesPerSec / 1024) + " KiB/s";
}

} // namespace Bandwidth
