/*
 * Produces a display-safe copy of text received from a peer. A cursor walks the string once.
 * Terminal escape sequences are skipped whole through endOfEscape. Control and invisible
 * formatting characters are dropped, and tabs and line breaks become spaces. Surrogate pairs are
 * kept or dropped as one unit. The result is cut to a character budget, and an ellipsis marks the
 * cut.
 */
#include "PeerText.h"

namespace PeerText
{

namespace
{

constexpr char16_t Escape = 0x1b;
constexpr char16_t Bell = 0x07;

bool isControl(char16_t c)
{
    // Covers the C0 range below 0x20, DEL and the C1 range up to 0x9f.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Only called for non-surrogate units. The category of half a pair says nothing about the
// character it belongs to.
bool isInvisible(QChar c)
{
    const auto category = c.category();
    return category == QChar::Other_Format || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

// The index just behind the escape sequence that starts at `start` (an ESC).
qsizetype endOfEscape(const QString& text, qsizetype start)
{
    // An ESC as the last unit ends right after itself, so start + 1 is returned.
    auto i = start + 1;
    if (i >= text.size()) {
        return i;
    }
    const auto introducer = text.at(i).unicode();
    ++i;
    if (introducer == u'[') {
        // Control sequence: parameter bytes, intermediate bytes, one final byte.
        while (i < text.size() && text.at(i).unicode() >= 0x30 && text.at(i).unicode() <= 0x3f) {
            ++i;
        }
        while (i < text.size() && text.at(i).unicode() >= 0x20 && text.at(i).unicode() <= 0x2f) {
            ++i;
        }
        if (i < text.size() && text.at(i).unicode() >= 0x40 && text.at(i).unicode() <= 0x7e) {
            ++i;
        }
        return i;
    }
    if (introducer == u']' || introducer == u'P' || introducer == u'X' || introducer == u'^' || introducer == u'_') {
        // A string (window title, device control): up to BEL or ESC \.
        while (i < text.size()) {
            const auto c = text.at(i).unicode();
            if (c == Bell) {
                return i + 1;
            }
            if (c == Escape) {
                // A lone ESC ends the string at that ESC without consuming it, so the caller's
                // loop starts a new sequence there.
                return i + 1 < text.size() && text.at(i + 1) == u'\\' ? i + 2 : i;
            }
            ++i;
        }
        return i;
    }
    // Intermediate bytes, then one final character.
    auto c = introducer;
    // An introducer in 0x20..0x2f is an intermediate byte, and the loop consumes units up to and
    // including one outside that range. For "\x1b(B" it returns 3. Any other introducer is itself
    // the final character.
    while (c >= 0x20 && c <= 0x2f && i < text.size()) {
        c = text.at(i++).unicode();
    }
    return i;
}

}

QString printable(const QString& text, int maximumLength)
{
    QString result;
    // The reserve is at most one past the budget, which leaves room for the ellipsis.
    result.reserve(qMin(text.size(), qsizetype(maximumLength) + 1));
    // A budget of zero or less is treated as 1, so a cut result is just the ellipsis.
    const auto limit = qMax(1, maximumLength);
    bool cut = false;

    qsizetype i = 0;
    while (i < text.size()) {
        const auto c = text.at(i);
        if (c.unicode() == Escape) {
            i = endOfEscape(text, i);
            continue;
        }
        ++i;
        QString piece;
        // Tab, LF and CR are tested before isControl, which would otherwise drop them as well.
        if (c == u'\t' || c == u'\n' || c == u'\r') {
            piece = QStringLiteral(" ");
        } else if (isControl(c.unicode()) || (!c.isSurrogate() && isInvisible(c))) {
            continue;
        } else if (c.isHighSurrogate()) {
            if (i < text.size() && text.at(i).isLowSurrogate()) {
                piece = QString(c) + text.at(i);
                ++i;
                // The category check is done on the full code point, because formatting characters
                // outside the BMP need a pair.
                if (QChar::category(QChar::surrogateToUcs4(piece.at(0), piece.at(1))) == QChar::Other_Format) {
                    continue;
                }
            } else {
                // An unpaired high or low surrogate is dropped.
                continue;
            }
        } else if (c.isLowSurrogate()) {
            continue;
        } else {
            piece = c;
        }
        // The first piece that does not fit stops the walk. Example: with limit 5, "abcdefg" fills
        // "abcde", and 'f' sets cut.
        if (result.size() + piece.size() > limit) {
            cut = true;
            break;
        }
        result += piece;
    }

    if (cut) {
        // The ellipsis takes the place of the last character; a surrogate pair goes whole.
        while (!result.isEmpty() && result.size() + 1 > limit) {
            const bool pair = result.size() >= 2 && result.back().isLowSurrogate();
            result.chop(pair ? 2 : 1);
        }
        result += QChar(0x2026);
    }
    return result;
}

QString printable(const QByteArray& bytes, int maximumLength)
{
    // The bytes are decoded as UTF-8 first, so the same filtering and budget apply to the decoded
    // text.
    return printable(QString::fromUtf8(bytes), maximumLength);
}

}
