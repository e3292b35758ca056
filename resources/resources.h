// The program's resources as data: the menu bar, the accelerator keys and the five dialog
// templates. The window layer builds its menus, shortcuts and dialogs from these tables and
// lays nothing out by hand.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "model/distribution_info.h"

namespace kiv::resources {

// ---------------------------------------------------------------------------------------------
// Command ids

inline constexpr int cmd_print = 104;
inline constexpr int cmd_printer_setup = 105;
inline constexpr int cmd_exit = 106;
inline constexpr int cmd_help = 107;
inline constexpr int cmd_calculate = 108;
inline constexpr int cmd_main_parameters = 110;
inline constexpr int cmd_one_time = 111;
inline constexpr int cmd_intermittent = 112;
inline constexpr int cmd_scale = 114;

// ---------------------------------------------------------------------------------------------
// Menu "KiV_menu"

// A pop-up item; command 0 is a separator.
struct MenuItem {
    const char* text;
    int command;
};

// An entry of the menu bar: a pop-up with items, or (no items) a command of its own.
struct MenuEntry {
    const char* text;
    int command;  // for a command entry; 0 for a pop-up
    std::span<const MenuItem> items;
    bool at_right_end;  // placed at the right end of the bar
};

inline constexpr MenuItem file_items[] = {{"&Print", cmd_print},
                                          {"p&Rinter setup", cmd_printer_setup},
                                          {nullptr, 0},
                                          {"e&Xit", cmd_exit}};
inline constexpr MenuItem no_intervention_items[] = {{"&Calculate", cmd_calculate},
                                                     {"&Main parameters", cmd_main_parameters}};
inline constexpr MenuItem intervention_items[] = {{"&One-time    ", cmd_one_time},
                                                  {"&Intermittent", cmd_intermittent},
                                                  {"&Main parameters", cmd_main_parameters}};

inline constexpr MenuEntry menu_bar[] = {
    {"&File", 0, file_items, false},
    {"&No intervention", 0, no_intervention_items, false},
    {"&Intervention", 0, intervention_items, false},
    {"&Scale", cmd_scale, {}, false},
    {"&Help", cmd_help, {}, true},
};

// ---------------------------------------------------------------------------------------------
// Accelerators "KiV_acc"

// A key: an upper-case letter, or F1.
inline constexpr int key_f1 = 0x70;

struct Accelerator {
    int key;
    bool ctrl;
    int command;
};

inline constexpr Accelerator accelerators[] = {
    {'P', true, cmd_print},     {'R', true, cmd_printer_setup}, {'X', true, cmd_exit},
    {'N', true, cmd_calculate}, {'C', true, cmd_calculate},     {'M', true, cmd_main_parameters},
    {'O', true, cmd_one_time},  {'I', true, cmd_intermittent},  {'S', true, cmd_scale},
    {key_f1, false, cmd_help},
};

// ---------------------------------------------------------------------------------------------
// Dialog templates

// Button ids common to every dialog.
inline constexpr int id_ok = 1;
inline constexpr int id_cancel = 2;
inline constexpr int id_help = 9;
// Labels carry no id.
inline constexpr int id_label = -1;

// Distribution radio buttons: id = first_distribution_id + DistributionKind value.
inline constexpr int first_distribution_id = 205;
inline constexpr int last_distribution_id = 209;

enum class ControlKind {
    Label,       // right-aligned static text, no tab stop
    Edit,        // left-aligned bordered edit field, tab stop
    Static,      // centred read-only text showing a value, no tab stop
    Radio,       // automatic radio button, tab stop
    OkButton,    // the default button
    PushButton,  // Cancel, Help
};

// Position and size in dialog units: x in quarters, y in eighths of the dialog font's average
// character width and height.
struct DialogRect {
    int x;
    int y;
    int width;
    int height;
};

struct ControlTemplate {
    int id;
    ControlKind kind;
    const char* text;
    DialogRect rect;
};

struct DialogTemplate {
    const char* name;
    const char* title;
    DialogRect rect;  // position relative to the main window's client area
    std::span<const ControlTemplate> controls;
};

using enum ControlKind;

inline constexpr ControlTemplate cng_para0_controls[] = {
    {id_label, Label, "R_0 ", {10, 10, 35, 10}},
    {210, Edit, "", {45, 10, 35, 10}},
    {id_label, Label, "mean", {85, 10, 35, 10}},
    {211, Edit, "", {125, 10, 35, 10}},
    {id_label, Label, "s.d.", {165, 10, 35, 10}},
    {212, Edit, "", {205, 10, 35, 10}},
    {id_label, Label, "gamma_0", {10, 30, 35, 10}},
    {213, Edit, "", {45, 30, 35, 10}},
    {id_label, Label, "T_max ", {125, 30, 35, 10}},
    {214, Edit, "", {165, 30, 45, 10}},
    {id_label, Label, "S(0) ", {10, 50, 30, 10}},
    {215, Static, "", {40, 50, 40, 10}},
    {id_label, Label, "I(0) ", {85, 50, 30, 10}},
    {217, Edit, "", {120, 50, 40, 10}},
    {id_label, Label, "R(0) ", {165, 50, 30, 10}},
    {218, Edit, "", {200, 50, 40, 10}},
    {id_ok, OkButton, "OK", {10, 70, 60, 14}},
    {id_cancel, PushButton, "Cancel", {95, 70, 60, 14}},
    {id_help, PushButton, "Help", {180, 70, 60, 14}},
};

// clang-format off: one row of the dialog per line
inline constexpr ControlTemplate cng_para1_controls[] = {
    {id_label, Label, "Redct1 ", {5, 10, 35, 10}},
    {220, Edit, "", {40, 10, 40, 10}},
    {id_label, Label, "t_srt1 ", {85, 10, 35, 10}},
    {221, Edit, "", {120, 10, 40, 10}},
    {id_label, Label, "t_stp1 ", {165, 10, 35, 10}},
    {222, Edit, "", {200, 10, 40, 10}},
    {id_label, Label, "Redct2 ", {5, 30, 35, 10}},
    {223, Edit, "", {40, 30, 40, 10}},
    {id_label, Label, "t_srt2 ", {85, 30, 35, 10}},
    {224, Edit, "", {120, 30, 40, 10}},
    {id_label, Label, "t_stp2 ", {165, 30, 35, 10}},
    {225, Edit, "", {200, 30, 40, 10}},
    {id_label, Label, "Redct3 ", {5, 50, 35, 10}},
    {226, Edit, "", {40, 50, 40, 10}},
    {id_label, Label, "t_srt3 ", {85, 50, 35, 10}},
    {227, Edit, "", {120, 50, 40, 10}},
    {id_label, Label, "t_stp3 ", {165, 50, 35, 10}},
    {228, Edit, "", {200, 50, 40, 10}},
    {id_label, Label, "Redct4 ", {5, 70, 35, 10}},
    {229, Edit, "", {40, 70, 40, 10}},
    {id_label, Label, "t_srt4 ", {85, 70, 35, 10}},
    {230, Edit, "", {120, 70, 40, 10}},
    {id_label, Label, "t_stp4 ", {165, 70, 35, 10}},
    {231, Edit, "", {200, 70, 40, 10}},
    {id_label, Label, "Redct5 ", {5, 90, 35, 10}},
    {232, Edit, "", {40, 90, 40, 10}},
    {id_label, Label, "t_srt5 ", {85, 90, 35, 10}},
    {233, Edit, "", {120, 90, 40, 10}},
    {id_label, Label, "t_stp5 ", {165, 90, 35, 10}},
    {234, Edit, "", {200, 90, 40, 10}},
    {id_ok, OkButton, "OK", {10, 110, 60, 14}},
    {id_cancel, PushButton, "Cancel", {95, 110, 60, 14}},
    {id_help, PushButton, "Help", {180, 110, 60, 14}},
};
// clang-format on

inline constexpr ControlTemplate cng_para2_controls[] = {
    {id_label, Label, "Reduction ", {10, 10, 50, 10}},
    {251, Edit, "", {60, 10, 40, 10}},
    {id_label, Label, "On_threshold ", {10, 40, 50, 10}},
    {252, Edit, "", {60, 40, 40, 10}},
    {id_label, Label, "Off_threshold ", {120, 40, 50, 10}},
    {253, Edit, "", {170, 40, 40, 10}},
    {id_ok, OkButton, "OK", {12, 70, 50, 14}},
    {id_cancel, PushButton, "Cancel", {72, 70, 50, 14}},
    {id_help, PushButton, "Help", {132, 70, 50, 14}},
};

inline constexpr ControlTemplate cng_scale_controls[] = {
    {id_label, Label, "xmin", {15, 12, 30, 10}},
    {201, Edit, "", {40, 12, 50, 10}},
    {id_label, Label, "xmax", {100, 12, 30, 10}},
    {202, Edit, "", {125, 12, 50, 10}},
    {id_label, Label, "ymin", {15, 36, 30, 10}},
    {203, Edit, "", {40, 36, 50, 10}},
    {id_label, Label, "ymax", {100, 36, 30, 10}},
    {204, Edit, "", {125, 36, 50, 10}},
    {id_ok, OkButton, "OK", {12, 55, 50, 14}},
    {id_cancel, PushButton, "Cancel", {72, 55, 50, 14}},
    {id_help, PushButton, "Help", {132, 55, 50, 14}},
};

// The buttons' texts are the families' own (model/distribution_info.h), in the order of their
// values: control id 205 + value.
inline constexpr ControlTemplate select_distrib_controls[] = {
    {205, Radio, distribution_infos[0].radio_text, {12, 10, 50, 12}},
    {206, Radio, distribution_infos[1].radio_text, {72, 10, 50, 12}},
    {207, Radio, distribution_infos[2].radio_text, {132, 10, 50, 12}},
    {208, Radio, distribution_infos[3].radio_text, {12, 30, 50, 12}},
    {209, Radio, distribution_infos[4].radio_text, {72, 30, 50, 12}},
    {id_ok, OkButton, "OK", {12, 55, 50, 14}},
    {id_cancel, PushButton, "Cancel", {72, 55, 50, 14}},
    {id_help, PushButton, "Help", {132, 55, 50, 14}},
};

inline constexpr DialogTemplate select_distrib = {"Select_distrib",
                                                  "Select interval time distribution profile",
                                                  {6, 15, 194, 83},
                                                  select_distrib_controls};
inline constexpr DialogTemplate cng_para0 = {
    "Cng_Para0", "Change Parameter0", {20, 20, 250, 90}, cng_para0_controls};
inline constexpr DialogTemplate cng_para1 = {
    "Cng_Para1", "One-time intervention", {20, 20, 250, 130}, cng_para1_controls};
inline constexpr DialogTemplate cng_para2 = {
    "Cng_Para2", "Intermittent intervention", {20, 20, 220, 90}, cng_para2_controls};
inline constexpr DialogTemplate cng_scale = {
    "Cng_Scale", "Change Scale of Axis", {6, 15, 194, 83}, cng_scale_controls};

inline constexpr const DialogTemplate* dialog_templates[] = {&select_distrib, &cng_para0,
                                                             &cng_para1, &cng_para2, &cng_scale};

// The template of that name, matched without regard to case; null when there is none.
constexpr const DialogTemplate* find_dialog_template(std::string_view name) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const DialogTemplate* t : dialog_templates) {
        const std::string_view candidate(t->name);
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = lower(candidate[i]) == lower(name[i]);
        if (same) return t;
    }
    return nullptr;
}

}  // namespace kiv::resources
