#pragma once

class QIcon;
class QString;

namespace desktop {

// The id of the installed desktop entry (without ".desktop"), which is also the icon's name
// in the icon theme and the AppStream component id.
QString applicationId();

// The utility's icon in every size the build renders, from the executable's resources.
QIcon applicationIcon();

// Links the running application to its desktop entry, so docks and task switchers show its
// entry, and gives every window the icon. Needs the QGuiApplication to exist.
void applyApplicationIdentity();

} // namespace desktop
