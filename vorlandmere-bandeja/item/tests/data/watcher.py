'''A StatusNotifierWatcher for the tray item's tests.

Parameters: host (bool, default true) is what IsStatusNotifierHostRegistered
answers. Registered items are kept in RegisteredStatusNotifierItems.
'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': dbus.Boolean(parameters.get('host', True)),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'ProtocolVersion': dbus.Int32(0),
    })
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '',
         'self.Set("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", '
         'self.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems") + [args[0]])'),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
