/*
 * Holds a fixed table of countries with their names in eight languages and turns it into the
 * catalogue the app offers. The first call of catalogue() walks the table, computes each flag from
 * the country code and fills a hash of names per language; later calls return the same list.
 * getLocalizedName() then looks a name up in that hash, with fallbacks, so a country always has
 * something to show.
 */
#include "models/country_info.h"

namespace {

// One country as plain C data, so the table needs no Qt objects before catalogue() builds them.
struct Row {
    // Two upper-case Latin letters; flagOf() computes the flag from them, so a row needs no flag
    // of its own.
    const char *code;
    // Copied as it is into CountryInfo::popular; the row's place in the table does not depend on
    // it in code, so the order has to be kept by hand.
    bool popular;
    // en, ru, es, zh, de, fr, pt, ar; UTF-8
    const char *names[8];
};

// The language of each column of Row::names, matched by index alone: names[3] is Chinese because
// LANGUAGES[3] is "zh". A new language needs an entry here, a name at the same index in each row,
// and the size 8 raised here, in Row and in the loop of catalogue(). The codes are lower case
// because getLocalizedName() lowers the code it is asked for.
const char *const LANGUAGES[8] = {"en", "ru", "es", "zh", "de", "fr", "pt", "ar"};

// The order of the rows is the order of the catalogue. Rows with popular set come first, so a new
// popular country belongs before "KR", the first row without it. A row with fewer than eight names
// would still compile and leave null pointers at its end, which become empty names.
const Row ROWS[] = {
    {"TR", true, {"Turkey", "Турция", "Turquía", "土耳其", "Türkei", "Turquie", "Turquia", "تركيا"}},
    {"AE", true, {"United Arab Emirates (Dubai)", "ОАЭ (Дубай)", "Emiratos Árabes (Dubái)", "阿联酋（迪拜）",
            "VAE (Dubai)", "Émirats Arabes Unis (Dubaï)", "Emirados Árabes (Dubai)", "الإمارات (دبي)"}},
    {"FR", true, {"France", "Франция", "Francia", "法国", "Frankreich", "France", "França", "فرنسا"}},
    {"JP", true, {"Japan", "Япония", "Japón", "日本", "Japan", "Japon", "Japão", "اليابان"}},
    {"KZ", true, {"Kazakhstan", "Казахстан", "Kazajistán", "哈萨克斯坦", "Kasachstan", "Kazakhstan", "Cazaquistão", "كازاخستان"}},
    {"GB", true, {"United Kingdom", "Великобритания", "Reino Unido", "英国", "Vereinigtes Königreich", "Royaume-Uni",
            "Reino Unido", "المملكة المتحدة"}},
    {"GE", true, {"Georgia", "Грузия", "Georgia", "格鲁吉亚", "Georgien", "Géorgie", "Geórgia", "جورجيا"}},
    {"PL", true, {"Poland", "Польша", "Polonia", "波兰", "Polen", "Pologne", "Polônia", "بولندا"}},
    {"CH", true, {"Switzerland", "Швейцария", "Suiza", "瑞士", "Schweiz", "Suisse", "Suíça", "سويسرا"}},
    {"SG", true, {"Singapore", "Сингапур", "Singapur", "新加坡", "Singapur", "Singapour", "Singapura", "سنغافورة"}},
    {"UA", true, {"Ukraine", "Украина", "Ucrania", "乌克兰", "Ukraine", "Ukraine", "Ucrânia", "أوكرانيا"}},
    {"ES", true, {"Spain", "Испания", "España", "西班牙", "Spanien", "Espagne", "Espanha", "إسبانيا"}},
    {"IT", true, {"Italy", "Италия", "Italia", "意大利", "Italien", "Italie", "Itália", "إيطاليا"}},
    {"CA", true, {"Canada", "Канада", "Canadá", "加拿大", "Kanada", "Canada", "Canadá", "كندا"}},
    {"AM", true, {"Armenia", "Армения", "Armenia", "亚美尼亚", "Armenien", "Arménie", "Armênia", "أرمينيا"}},
    {"IN", true, {"India", "Индия", "India", "印度", "Indien", "Inde", "Índia", "الهند"}},
    {"BR", true, {"Brazil", "Бразилия", "Brasil", "巴西", "Brasilien", "Brésil", "Brasil", "البرازيل"}},
    {"KR", false, {"South Korea", "Южная Корея", "Corea del Sur", "韩国", "Südkorea", "Corée du Sud", "Coreia do Sul", "كوريا الجنوبية"}},
    {"AU", false, {"Australia", "Австралия", "Australia", "澳大利亚", "Australien", "Australie", "Austrália", "أستراليا"}},
    {"AT", false, {"Austria", "Австрия", "Austria", "奥地利", "Österreich", "Autriche", "Áustria", "النمسا"}},
    {"CZ", false, {"Czech Republic", "Чехия", "República Checa", "捷克", "Tschechien", "République tchèque", "República Tcheca", "التشيك"}},
    {"SE", false, {"Sweden", "Швеция", "Suecia", "瑞典", "Schweden", "Suède", "Suécia", "السويد"}},
    {"FI", false, {"Finland", "Финляндия", "Finlandia", "芬兰", "Finnland", "Finlande", "Finlândia", "فنلندا"}},
    {"NO", false, {"Norway", "Норвегия", "Noruega", "挪威", "Norwegen", "Norvège", "Noruega", "النرويج"}},
    {"IL", false, {"Israel", "Израиль", "Israel", "以色列", "Israel", "Israël", "Israel", "إسرائيل"}},
    {"HK", false, {"Hong Kong", "Гонконг", "Hong Kong", "中国香港", "Hongkong", "Hong Kong", "Hong Kong", "هونغ كونغ"}},
    {"AR", false, {"Argentina", "Аргентина", "Argentina", "阿根廷", "Argentinien", "Argentine", "Argentina", "الأرجنتين"}},
    {"MX", false, {"Mexico", "Мексика", "México", "墨西哥", "Mexiko", "Mexique", "México", "المكسيك"}},
    {"TH", false, {"Thailand", "Таиланд", "Tailandia", "泰国", "Thailand", "Thaïlande", "Tailândia", "تايلاند"}},
    {"RS", false, {"Serbia", "Сербия", "Serbia", "塞尔维亚", "Serbien", "Serbie", "Sérvia", "صربيا"}},
    {"CY", false, {"Cyprus", "Кипр", "Chipre", "塞浦路斯", "Zypern", "Chypre", "Chipre", "قبرص"}},
    {"MD", false, {"Moldova", "Молдова", "Moldavia", "摩尔多瓦", "Moldau", "Moldavie", "Moldávia", "مولدوفا"}},
    {"UZ", false, {"Uzbekistan", "Узбекистан", "Uzbekistán", "乌兹别克斯坦", "Usbekistan", "Ouzbékistan", "Uzbequistão", "أوزبكستان"}},
    {"KG", false, {"Kyrgyzstan", "Киргизия", "Kirguistán", "吉尔吉斯斯坦", "Kirgisistan", "Kirghizistan", "Quirguistão", "قيرغيزستان"}},
    {"AZ", false, {"Azerbaijan", "Азербайджан", "Azerbaiyán", "阿塞拜疆", "Aserbaidschan", "Azerbaïdjan", "Azerbaijão", "أذربيجان"}},
    {"BY", false, {"Belarus", "Беларусь", "Bielorrusia", "白俄罗斯", "Belarus", "Biélorussie", "Bielorrússia", "بيلاروسيا"}},
    {"VN", false, {"Vietnam", "Вьетнам", "Vietnam", "越南", "Vietnam", "Viêt Nam", "Vietnã", "فيتنام"}},
    {"ID", false, {"Indonesia", "Индонезия", "Indonesia", "印度尼西亚", "Indonesien", "Indonésie", "Indonésia", "إندونيسيا"}},
    {"MY", false, {"Malaysia", "Малайзия", "Malasia", "马来西亚", "Malaysia", "Malaisie", "Malásia", "ماليزيا"}},
    {"EG", false, {"Egypt", "Египет", "Egipto", "埃及", "Ägypten", "Égypte", "Egito", "مصر"}},
    {"ZA", false, {"South Africa", "ЮАР", "Sudáfrica", "南非", "Südafrika", "Afrique du Sud", "África do Sul", "جنوب أفريقيا"}},
    {"PT", false, {"Portugal", "Португалия", "Portugal", "葡萄牙", "Portugal", "Portugal", "Portugal", "البرتغال"}},
    {"GR", false, {"Greece", "Греция", "Grecia", "希腊", "Griechenland", "Grèce", "Grécia", "اليونان"}},
    {"RO", false, {"Romania", "Румыния", "Rumania", "罗马尼亚", "Rumänien", "Roumanie", "Romênia", "رومانيا"}},
    {"BG", false, {"Bulgaria", "Болгария", "Bulgaria", "保加利亚", "Bulgarien", "Bulgarie", "Bulgária", "بلغاريا"}},
    {"HU", false, {"Hungary", "Венгрия", "Hungría", "匈牙利", "Ungarn", "Hongrie", "Hungria", "المجر"}},
    {"EE", false, {"Estonia", "Эстония", "Estonia", "爱沙尼亚", "Estland", "Estonie", "Estônia", "إستونيا"}},
    {"LV", false, {"Latvia", "Латвия", "Letonia", "拉脱维亚", "Lettland", "Lettonie", "Letônia", "لاتفيا"}},
    {"LT", false, {"Lithuania", "Литва", "Lituania", "立陶宛", "Litauen", "Lituanie", "Lituânia", "ليتوانيا"}},
};

} // namespace

// Tries the wanted language, then English, then Russian, and takes the first one the hash holds.
// The match is on the whole code: "DE" finds "de", but "pt-BR" becomes "pt-br", which is no key of
// the catalogue, and so gives the English name.
QString CountryInfo::getLocalizedName(const QString &languageCode) const {
    for (const QString &language : {languageCode.toLower(), QStringLiteral("en"), QStringLiteral("ru")}) {
        const auto it = names.constFind(language);
        // Only a missing key moves on to the next language; a name that is present but empty is
        // returned as it is.
        if (it != names.constEnd()) {
            return *it;
        }
    }
    // Reached when none of the three keys exists, as in a CountryInfo made without names.
    return code;
}

// Shifts each letter by its distance from 'A' into the block of regional indicators, which begins
// at U+1F1E6. For "TR", T is 19 places after A and gives U+1F1F9, R is 17 places after and gives
// U+1F1F7; shown side by side they form the Turkish flag. The code must consist of the letters A
// to Z in either case, as other characters land outside the 26 indicators. An empty code gives an
// empty flag.
QString CountryInfo::flagOf(const QString &code) {
    QString flag;
    for (const QChar letter : code) {
        const char32_t symbol = 0x1F1E6 + static_cast<char32_t>(letter.toUpper().unicode() - u'A');
        // These symbols lie above U+FFFF, so each takes two UTF-16 units and cannot be appended as
        // a single QChar; a two-letter code gives a string of size 4.
        flag += QString::fromUcs4(&symbol, 1);
    }
    return flag;
}

const QList<CountryInfo> &CountryInfo::catalogue() {
    // Built by the first caller and kept until the program ends, so references into the list stay
    // valid. C++ runs this initialisation once, even if several threads arrive together.
    static const QList<CountryInfo> countries = [] {
        QList<CountryInfo> list;
        for (const Row &row : ROWS) {
            CountryInfo info;
            info.code = QString::fromLatin1(row.code);
            info.flag = flagOf(info.code);
            info.popular = row.popular;
            for (int i = 0; i < 8; ++i) {
                // The names are UTF-8 in the source, so they need fromUtf8; fromLatin1 is enough
                // for the codes, which are ASCII.
                info.names.insert(QString::fromLatin1(LANGUAGES[i]), QString::fromUtf8(row.names[i]));
            }
            list.append(info);
        }
        return list;
    }();
    return countries;
}
