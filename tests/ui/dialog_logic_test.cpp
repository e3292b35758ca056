// The dialogs' texts, read-back rules and normalisations, without a window.
#include "ui/dialog_logic.h"
#include "ui/manual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include "support/case_name.h"

namespace kiv {
namespace {

// The texts of a dialog's fields as the user left them.
using Fields = std::map<int, std::string>;

// Each test gets a fresh ModelState, so the defaults it checks are those of a new model and
// changes never leak between tests.
struct Dialogs : ::testing::Test {
    std::unique_ptr<ModelState> state = std::make_unique<ModelState>();

    // Turns fill_dialog's list of field texts into a map keyed by field id; a repeated id keeps
    // its last text.
    Fields shown(DialogId dialog) const {
        Fields fields;
        for (const FieldText& f : fill_dialog(*state, dialog)) fields[f.id] = f.text;
        return fields;
    }
    // Presses OK on the dialog with its shown texts, changed by `edits`: dialog_accepted, or
    // the id of the field that keeps it open.
    int press_ok(DialogId dialog, const Fields& edits) {
        Fields fields = shown(dialog);
        for (const auto& [id, text] : edits) fields[id] = text;
        // The reader looks ids up with at(), so answer_ok asking for a field the dialog never
        // filled throws std::out_of_range and fails the test.
        return answer_ok(*state, dialog, [&](int id) { return fields.at(id); }).field;
    }
    bool ok(DialogId dialog, const Fields& edits) {
        return press_ok(dialog, edits) == dialog_accepted;
    }
};

// Field 214 holds T_max in days and 217 and 218 hold I(0) and R(0); each field has its own width
// and number of decimals, and these texts pin all of them down.
TEST_F(Dialogs, Main_parameters_show_the_defaults) {
    EXPECT_EQ(shown(DialogId::CngPara0), (Fields{{210, " 2.500"},
                                                 {211, " 4.800"},
                                                 {212, " 2.300"},
                                                 {213, "0.000000"},
                                                 {214, "  200.00"},
                                                 {215, "99999.0000"},
                                                 {217, "   1.0000"},
                                                 {218, "   0.0000"}}));
}

// Each value is right-aligned in twelve characters with no decimals.
TEST_F(Dialogs, Scale_shows_the_defaults_in_twelve_characters) {
    EXPECT_EQ(shown(DialogId::CngScale), (Fields{{201, "           0"},
                                                 {202, "         200"},
                                                 {203, "           0"},
                                                 {204, "        1000"}}));
}

// The one-time dialog has fifteen fields; only three of their texts are checked here.
TEST_F(Dialogs, Windows_and_intermittent_show_their_formats) {
    const Fields windows = shown(DialogId::CngPara1);
    EXPECT_EQ(windows.size(), 15u);
    EXPECT_EQ(windows.at(220), " 0.800");
    EXPECT_EQ(windows.at(221), " 10.00");
    EXPECT_EQ(windows.at(234), " 70.00");
    EXPECT_EQ(shown(DialogId::CngPara2),
              (Fields{{251, " 0.800"}, {252, "350.00"}, {253, " 50.00"}}));
}

struct ParseCase {
    const char* name;
    const char* text;
    std::optional<double> value;  // nothing: the dialog stays open
};

class FieldParsing : public ::testing::TestWithParam<ParseCase> {};

// The table shows parse_field taking the whole text as one number, allowing blanks around it, a
// sign, an exponent and hexadecimal, and turning out-of-range magnitudes into infinity or zero; it
// returns nothing for a comma, trailing letters, a lone exponent mark, two numbers, blank or empty
// text, or a misplaced sign.
TEST_P(FieldParsing, Reads_a_whole_number_with_a_decimal_point) {
    EXPECT_EQ(parse_field(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FieldParsing,
    ::testing::Values(
        ParseCase{"plain", "2.5", 2.5}, ParseCase{"blanks_around", "  3.5 ", 3.5},
        ParseCase{"tab_before", "\t7", 7.0}, ParseCase{"point_first", ".5", 0.5},
        ParseCase{"point_last", "1.", 1.0}, ParseCase{"plus_sign", "+4", 4.0},
        ParseCase{"minus_exponent", "-1e2", -100.0}, ParseCase{"hexadecimal", "0x1.8p1", 3.0},
        ParseCase{"negative_hexadecimal", "-0X10", -16.0},
        ParseCase{"beyond_the_range", "1e400", INFINITY},
        ParseCase{"below_the_range", "1e-400", 0.0},
        ParseCase{"decimal_comma", "1,5", std::nullopt},
        ParseCase{"letters_after", "12abc", std::nullopt},
        ParseCase{"exponent_without_digits", "1e", std::nullopt},
        ParseCase{"two_numbers", "1 2", std::nullopt}, ParseCase{"letters", "abc", std::nullopt},
        ParseCase{"empty", "", std::nullopt}, ParseCase{"blanks", "    ", std::nullopt},
        ParseCase{"blank_after_sign", "- 1", std::nullopt},
        ParseCase{"two_signs", "+-1", std::nullopt},
        ParseCase{"sign_after_hex_prefix", "0x-1", std::nullopt}),
    kiv::testing::case_name);

// Only the first 63 characters are read, so 62 zeros and a 1 give 1.0; parse_field also accepts
// nan and inf, and it is answer_ok that refuses them, as the Refusals table shows.
TEST(FieldParsingLimits, Reads_at_most_63_characters) {
    const std::string long_number = std::string(62, '0') + "12";  // the 2 is character 64
    EXPECT_EQ(parse_field(long_number), 1.0);
    EXPECT_TRUE(std::isnan(*parse_field("nan")));
    EXPECT_TRUE(std::isinf(*parse_field("inf")));
}

TEST_F(Dialogs, A_bad_field_keeps_the_dialog_open_and_stores_nothing) {
    // Field 210 holds a good value but is not stored either, because field 211 fails; the call
    // returns that field's id.
    EXPECT_EQ(press_ok(DialogId::CngPara0, {{210, "3"}, {211, "abc"}, {212, "9"}}), 211);
    EXPECT_EQ(state->params.R_0, 2.5);  // a Cancel now leaves the model as it was
    EXPECT_EQ(state->params.mean, 4.8);
    EXPECT_EQ(state->params.sd, 2.3);
    EXPECT_EQ(state->params.n_steps, 800);
    // Each bad text, a comma or letters after digits, is reported by its own field id.
    EXPECT_EQ(press_ok(DialogId::CngPara0, {{210, "1,5"}}), 210);
    EXPECT_EQ(press_ok(DialogId::CngPara0, {{214, "12abc"}}), 214);
    EXPECT_EQ(state->params.R_0, 2.5);
    // The same dialog with the fields mended takes every value exactly.
    ASSERT_TRUE(ok(DialogId::CngPara0, {{210, "1.5"}, {214, " 12 "}}));
    EXPECT_EQ(state->params.R_0, 1.5);
    EXPECT_EQ(state->params.n_steps, 48);
}

TEST_F(Dialogs, Blank_and_empty_fields_stop_ok) {
    // A field of blanks counts as empty, and the good xmin of 5 is not stored while xmax is blank.
    EXPECT_EQ(press_ok(DialogId::CngScale, {{201, "5"}, {202, "   "}}), 202);
    EXPECT_EQ(state->params.scale.xmin, 0.0);
    EXPECT_EQ(state->params.scale.xmax, 200.0);
    EXPECT_EQ(press_ok(DialogId::CngScale, {{204, ""}}), 204);
}

// The edits made to the main dialog, with the susceptible, infectious and recovered counts and the
// step count expected after OK.
struct MainCase {
    const char* name;
    Fields edits;
    double S, I, R;
    int n_steps;
};

void PrintTo(const MainCase& c, std::ostream* out) {
    *out << c.name;
}

class MainParameters : public Dialogs, public ::testing::WithParamInterface<MainCase> {};

TEST_P(MainParameters, Normalise_after_ok) {
    const MainCase& c = GetParam();
    ASSERT_TRUE(ok(DialogId::CngPara0, c.edits));
    EXPECT_EQ(state->params.S_init, c.S);
    EXPECT_EQ(state->params.I_init, c.I);
    EXPECT_EQ(state->params.R_init, c.R);
    EXPECT_EQ(state->params.n_steps, c.n_steps);
}

// S comes out as 100000 less I(0) and R(0), never below 0: with 90000 and 20000 the recovered are
// cut to 10000 and S is 0, and 120000 infectious are cut to 100000; a negative R(0) adds to S.
// T_max is cut to whole days at four steps each, so 200.9 gives 800, 0.9 gives 0, and 12345.6 is
// capped at 10000 days or 40000 steps.
INSTANTIATE_TEST_SUITE_P(
    Cases, MainParameters,
    ::testing::Values(
        MainCase{"defaults", {}, 99999, 1, 0, 800},
        MainCase{"some_recovered", {{217, "10"}, {218, "5"}}, 99985, 10, 5, 800},
        MainCase{"too_many_recovered", {{217, "90000"}, {218, "20000"}}, 0, 90000, 10000, 800},
        MainCase{"too_many_infectious", {{217, "120000"}, {218, "0"}}, 0, 100000, 0, 800},
        MainCase{"negative_recovered", {{217, "5"}, {218, "-5"}}, 100000, 5, -5, 800},
        MainCase{"fraction_of_a_day", {{214, "200.9"}}, 99999, 1, 0, 800},
        MainCase{"capped_run", {{214, "12345.6"}}, 99999, 1, 0, 40000},
        MainCase{"less_than_a_day", {{214, "0.9"}}, 99999, 1, 0, 0},
        MainCase{"no_run", {{214, "0"}}, 99999, 1, 0, 0}),
    kiv::testing::case_name);

// kiv-run's options read numbers as the dialog does but leave the values to the run.
TEST_F(Dialogs, Reading_without_the_checks_takes_any_number_and_normalises_it) {
    // accept_dialog reads and stores the fields as answer_ok does but skips the range checks, and
    // it returns the field id directly rather than an answer.
    auto unchecked = [this](const Fields& edits) {
        Fields fields = shown(DialogId::CngPara0);
        for (const auto& [id, text] : edits) fields[id] = text;
        return accept_dialog(*state, DialogId::CngPara0, [&](int id) { return fields.at(id); });
    };
    // Without checks, -3 days gives -12 steps, -1e12 saturates at INT32_MIN, inf is capped at
    // 40000 and nan becomes 0.
    const std::pair<const char*, int> t_max_steps[] = {
        {"-3", -12}, {"-1e12", INT32_MIN}, {"inf", 40000}, {"nan", 0}};
    for (const auto& [text, n_steps] : t_max_steps) {
        ASSERT_EQ(unchecked({{214, text}}), dialog_accepted) << text;
        EXPECT_EQ(state->params.n_steps, n_steps) << text;
    }
    // I(0) and R(0) of -5 each give S = 100000 + 10.
    ASSERT_EQ(unchecked({{217, "-5"}, {218, "-5"}}), dialog_accepted);
    EXPECT_EQ(state->params.S_init, 100010.0);
    // A text that does not parse is still refused, with its field id.
    EXPECT_EQ(unchecked({{211, "1,5"}}), 211);
}

TEST_F(Dialogs, Capped_run_shows_ten_thousand_days_next_time) {
    // The cap of 10000 days is written back into the model, so the dialog shows it rather than the
    // typed 12345.6.
    ASSERT_TRUE(ok(DialogId::CngPara0, {{214, "12345.6"}}));
    EXPECT_EQ(shown(DialogId::CngPara0).at(214), "10000.00");
}

// With I(0) at 0 and R(0) at -1e300, the R_0 field and field 215 both come out at the 63-character
// limit rather than growing with the number.
TEST_F(Dialogs, Huge_values_are_cut_to_the_field_buffer) {
    state->params.R_0 = 1e300;
    state->params.I_init = 0.0;
    state->params.R_init = -1e300;
    ASSERT_TRUE(ok(DialogId::CngPara0, {}));  // the cut texts still parse
    const Fields fields = shown(DialogId::CngPara0);
    EXPECT_EQ(fields.at(210).size(), 63u);
    EXPECT_EQ(fields.at(215).size(), 63u);
}

// Windows are given from window 1 onward; windows a case does not set keep the values of a fresh
// model.
struct WindowsCase {
    const char* name;
    std::vector<InterventionWindow> before;  // windows 1.. as typed
    std::vector<InterventionWindow> after;
};

void PrintTo(const WindowsCase& c, std::ostream* out) {
    *out << c.name;
}

class OneTimeWindows : public Dialogs, public ::testing::WithParamInterface<WindowsCase> {};

TEST_P(OneTimeWindows, Are_put_in_time_order) {
    const WindowsCase& c = GetParam();
    // The windows are written into the model before OK, so the shown texts carry them through
    // answer_ok's ordering.
    for (std::size_t k = 0; k < c.before.size(); ++k) state->params.windows[k] = c.before[k];
    ASSERT_TRUE(ok(DialogId::CngPara1, {}));
    for (std::size_t k = 0; k < c.after.size(); ++k) {
        const InterventionWindow& w = state->params.windows[k];
        EXPECT_EQ(w.redct, c.after[k].redct) << "window " << k + 1;
        EXPECT_EQ(w.t_srt, c.after[k].t_srt) << "window " << k + 1;
        EXPECT_EQ(w.t_stp, c.after[k].t_stp) << "window " << k + 1;
    }
}

// A stop before its start is raised to the start, a negative start becomes 0, and a start before
// the previous window's stop is moved up to it, so {0.2, 20, 25} after a window ending at 30
// becomes {0.2, 30, 30} and the next {0, 0, 0} becomes {0, 30, 30}; untouched windows come out as
// {0, 70, 70}.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneTimeWindows,
    ::testing::Values(
        WindowsCase{"stop_before_start", {{0.5, 30, 10}}, {{0.5, 30, 30}, {0, 70, 70}}},
        WindowsCase{"negative_start", {{0.8, -5, 70}}, {{0.8, 0, 70}}},
        WindowsCase{"second_starts_inside_first",
                    {{0.5, 10, 30}, {0.2, 20, 25}, {0, 0, 0}},
                    {{0.5, 10, 30}, {0.2, 30, 30}, {0, 30, 30}, {0, 70, 70}, {0, 70, 70}}},
        WindowsCase{
            "second_ends_later", {{0.5, 10, 30}, {0.2, 20, 40}}, {{0.5, 10, 30}, {0.2, 30, 40}}},
        WindowsCase{"equal_times_left_alone", {{0.5, 20, 20}}, {{0.5, 20, 20}}}),
    kiv::testing::case_name);

TEST_F(Dialogs, Intermittent_adjusts_window_one) {
    state->params.windows[0] = {0.8, 20, 20};
    // The expected stop of 19.75 lies a quarter day, one step at four per day, before the start of
    // 20.
    ASSERT_TRUE(ok(DialogId::CngPara2, {{251, "0.5"}}));
    EXPECT_EQ(state->params.reduction, 0.5);
    EXPECT_EQ(state->params.windows[0].t_stp, 19.75);

    // A stop past T_max is cut to it: 200 steps at four per day give 50 days, so 70 becomes 50.
    state->params.windows[0] = {0.8, 10, 70};
    state->params.n_steps = 200;  // T_max 50 days
    ASSERT_TRUE(ok(DialogId::CngPara2, {}));
    EXPECT_EQ(state->params.windows[0].t_stp, 50.0);

    // A negative start becomes 0, as in the one-time dialog.
    state->params.windows[0] = {0.8, -4, 30};
    ASSERT_TRUE(ok(DialogId::CngPara2, {}));
    EXPECT_EQ(state->params.windows[0].t_srt, 0.0);
}

TEST_F(Dialogs, Scale_is_stored_as_typed) {
    // The x axis may be reversed, so xmin 50 above xmax 10 is stored as typed, whereas the
    // Refusals table turns away a y axis whose ymax is not above ymin.
    ASSERT_TRUE(ok(DialogId::CngScale, {{201, "50"}, {202, "10"}}));
    EXPECT_EQ(state->params.scale.xmin, 50.0);
    EXPECT_EQ(state->params.scale.xmax, 10.0);
    ASSERT_TRUE(ok(DialogId::CngScale, {{203, "-5e3"}, {204, "-1000"}}));
    EXPECT_EQ(state->params.scale.ymin, -5000.0);
}

struct RefusalCase {
    const char* name;
    DialogId dialog;
    Fields edits;
    int field;            // the field that keeps the dialog open
    const char* message;  // the line under the fields
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Refusals : public Dialogs, public ::testing::WithParamInterface<RefusalCase> {};

// The whole ModelParameters is compared byte for byte with a copy taken before OK, so any field
// written by a refused OK shows up.
TEST_P(Refusals, Keep_the_dialog_open_say_why_and_store_nothing) {
    const RefusalCase& c = GetParam();
    const ModelParameters before = state->params;
    Fields fields = shown(c.dialog);
    for (const auto& [id, text] : c.edits) fields[id] = text;
    const DialogAnswer answer = answer_ok(*state, c.dialog, [&](int id) { return fields.at(id); });
    EXPECT_EQ(answer.field, c.field);
    EXPECT_EQ(answer.message, c.message);
    EXPECT_EQ(std::memcmp(&state->params, &before, sizeof before), 0) << "the model changed";
}

// Short names keep the refusal rows below compact.
constexpr DialogId main = DialogId::CngPara0;
constexpr DialogId windows = DialogId::CngPara1;
constexpr DialogId intermittent = DialogId::CngPara2;
constexpr DialogId scale = DialogId::CngScale;

// Each message gives the field's label, the problem and a hint with an example; an axis check
// fails on the second field of its pair, ymax quoting ymin's value and xmax for a flat x axis, and
// window fields such as Redct3 and t_srt2 get the same range checks as the rest.
INSTANTIATE_TEST_SUITE_P(
    Values, Refusals,
    ::testing::Values(
        RefusalCase{
            "empty", main, {{210, "3"}, {211, ""}}, 211, "mean: empty: type a number, e.g. 4.8"},
        RefusalCase{"blanks", scale, {{202, "   "}}, 202, "xmax: empty: type a number, e.g. 200"},
        RefusalCase{"decimal_comma",
                    main,
                    {{210, "1,5"}},
                    210,
                    "R_0: not a number: use a decimal point, e.g. 1.5"},
        RefusalCase{"letters_after",
                    main,
                    {{214, "12abc"}},
                    214,
                    "T_max: not a number: use a decimal point, e.g. 1.5"},
        RefusalCase{"not_a_number",
                    main,
                    {{213, "nan"}},
                    213,
                    "gamma_0: not a finite number: type one such as 0"},
        RefusalCase{"infinite",
                    scale,
                    {{204, "inf"}},
                    204,
                    "ymax: not a finite number: type one such as 1000"},
        RefusalCase{
            "negative_R_0", main, {{210, "-0.5"}}, 210, "R_0: below 0: R_0 is 0 or more, e.g. 2.5"},
        RefusalCase{"zero_mean",
                    main,
                    {{211, "0"}},
                    211,
                    "mean: not above 0: the mean interval is a number of days, e.g. 4.8"},
        RefusalCase{"negative_sd",
                    main,
                    {{212, "-1"}},
                    212,
                    "s.d.: below 0: s.d. is a number of days, 0 or more, e.g. 2.3"},
        RefusalCase{"negative_T_max",
                    main,
                    {{214, "-3"}},
                    214,
                    "T_max: below 0: T_max is a number of days, 0 or more, e.g. 200"},
        RefusalCase{"negative_I_0",
                    main,
                    {{217, "-5"}},
                    217,
                    "I(0): below 0: a number of persons, 0 or more, e.g. 1"},
        RefusalCase{"percent_for_a_fraction",
                    intermittent,
                    {{251, "80"}},
                    251,
                    "Reduction: above 1: a fraction from 0 to 1, e.g. 0.8 for 80 %"},
        RefusalCase{"negative_reduction",
                    intermittent,
                    {{251, "-0.1"}},
                    251,
                    "Reduction: below 0: a fraction from 0 to 1, e.g. 0.8 for 80 %"},
        RefusalCase{"negative_threshold",
                    intermittent,
                    {{253, "-1"}},
                    253,
                    "Off_threshold: below 0: a number of infectious persons, 0 or more, e.g. 50"},
        RefusalCase{"window_reduction_in_percent",
                    windows,
                    {{226, "50"}},
                    226,
                    "Redct3: above 1: a fraction from 0 to 1, e.g. 0.8 for 80 %"},
        RefusalCase{"window_start_not_finite",
                    windows,
                    {{224, "-inf"}},
                    224,
                    "t_srt2: not a finite number: type one such as 70"},
        RefusalCase{"inverted_y_axis",
                    scale,
                    {{203, "500"}, {204, "100"}},
                    204,
                    "ymax: not above ymin (500): the top of the axis lies above its bottom"},
        RefusalCase{"flat_y_axis",
                    scale,
                    {{203, "1000"}},
                    204,
                    "ymax: not above ymin (1000): the top of the axis lies above its bottom"},
        RefusalCase{"flat_x_axis",
                    scale,
                    {{201, "200"}},
                    202,
                    "xmax: equal to xmin: the axis needs two different ends"}),
    kiv::testing::case_name);

// Button 205 is checked for a fresh model and 206 selects Gamma; an id that is not a radio button
// leaves the choice alone, and a kind with no button reports 0.
TEST_F(Dialogs, Distribution_follows_the_click_and_the_checked_button_the_model) {
    EXPECT_EQ(checked_distribution_button(*state), 205);
    select_distribution(*state, 206);
    EXPECT_EQ(state->params.distribution, DistributionKind::Gamma);
    EXPECT_EQ(checked_distribution_button(*state), 206);
    select_distribution(*state, 1);  // OK: not a radio button
    EXPECT_EQ(state->params.distribution, DistributionKind::Gamma);
    state->params.distribution = static_cast<DistributionKind>(7);
    EXPECT_EQ(checked_distribution_button(*state), 0);
}

TEST(Manual, Tables_take_each_parameter_from_the_parameter_table) {
    // Each parameters marker is replaced in place by the table for its dialog, and no marker is
    // left behind.
    const std::string html = expand_manual(
        "<h2>A</h2><!--parameters:main-parameters--><h2>B</h2><!--parameters:intermittent-->");
    EXPECT_EQ(html.find("<!--"), std::string::npos);
    // Each row gives the bold label, a description, the unit and the default value.
    EXPECT_NE(html.find("<tr><td><b>R_0</b></td><td>basic reproduction number</td><td>none</td>"
                        "<td>2.5</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td><b>T_max</b></td><td>length of the run, cut to whole days; at "
                        "most 10000</td><td>days</td><td>200</td></tr>"),
              std::string::npos);
    EXPECT_NE(html.find("<td><b>Reduction</b></td>"), std::string::npos);
    EXPECT_LT(html.find("R_0"), html.find("<h2>B</h2>"));
    EXPECT_GT(html.find("Off_threshold"), html.find("<h2>B</h2>"));
    // Every field label of these three dialogs must appear in bold in that dialog's table.
    for (const DialogId d : {DialogId::CngPara0, DialogId::CngPara2, DialogId::CngScale}) {
        for (const DialogField& f : dialog_fields(d)) {
            EXPECT_NE(parameter_table_html(d).find("<b>" + f.label + "</b>"), std::string::npos)
                << f.label;
        }
    }
}

TEST(DialogTemplates, Are_found_without_regard_to_case) {
    // Lookup ignores case, and an unknown name gives nullptr.
    EXPECT_EQ(resources::find_dialog_template("CNG_PARA0"), &resources::cng_para0);
    EXPECT_EQ(resources::find_dialog_template("select_distrib"), &resources::select_distrib);
    EXPECT_EQ(resources::find_dialog_template("Cng_Para9"), nullptr);
}

}  // namespace
}  // namespace kiv
