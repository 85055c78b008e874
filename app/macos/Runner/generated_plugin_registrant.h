// Registration of the UI toolkit's plug-ins, each with the registrar handed
// out under its class name, in a fixed order.
#pragma once

#include "sys/app/ui_engine.h"

// The main window's 16 plug-ins.
void RegisterGeneratedPlugins(sys::ui::PluginRegistry& registry);
// The 11 plug-ins of every further window.
void RegisterFurtherWindowPlugins(sys::ui::PluginRegistry& registry);
