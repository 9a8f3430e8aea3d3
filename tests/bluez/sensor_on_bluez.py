#!/usr/bin/python3
# A Sealora sensor behind a mock BlueZ (python-dbusmock's bluez5 template) on a
# private system bus, for testing the QtBluetooth backend without hardware.
# With an argument it stands for the doctor's cases instead (see main). Prints "READY <bus address>" once the adapter, the device and its GATT objects
# are in place; then notifies pressure (0, 1, 2, ... at 20 a second) while the
# client listens, answers frames on the command characteristic, switches the
# adapter off on "power off", and ends when its standard input closes. Run it with Debian's /usr/bin/python3, which has
# the D-Bus modules.
import os
import select
import subprocess
import sys
import time

import dbus
import dbusmock
from dbusmock import DBusTestCase

ADDRESS = 'C4:7F:51:12:34:56'
NAME = 'SL4720_Demo'
BASE = '-0000-1000-8000-00805f9b34fb'
SENSOR = '06ff9e00-0305-2000-8181-1d7a1c6a6706'
PRESSURE = '06ff9e11-0305-2000-8181-1d7a1c6a6706'
ALERT = '06ff9e21-0305-2000-8181-1d7a1c6a6706'
COMMAND = '06ff9e31-0305-2000-8181-1d7a1c6a6706'
INFO = {'2a24': 'SL4720-A', '2a29': 'Orvantis', '2a25': 'A1B2C3D4', '2a26': '1.4.2', '2a27': 'H3', '2a28': 'S1.0'}

PROPS = 'org.freedesktop.DBus.Properties'
MOCK = 'org.freedesktop.DBus.Mock'
CHAR = 'org.bluez.GattCharacteristic1'


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y')


# Qt takes a PropertiesChanged of Connected plus ServicesResolved as the connection being usable.
CONNECT = '''
import dbus
self.connected = True
self.props['org.bluez.Device1']['Connected'] = dbus.Boolean(True, variant_level=1)
self.props['org.bluez.Device1']['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', ['org.bluez.Device1',
    {'Connected': dbus.Boolean(True, variant_level=1), 'ServicesResolved': dbus.Boolean(True, variant_level=1)}, []])
'''
DISCONNECT = CONNECT.replace('True', 'False')

READ = "ret = self.props['%s']['Value']"
NOTIFY = '''
import dbus
self.props['org.bluez.GattCharacteristic1']['Notifying'] = dbus.Boolean(%s, variant_level=1)
self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', ['org.bluez.GattCharacteristic1',
    {'Notifying': dbus.Boolean(%s, variant_level=1)}, []])
'''
# A frame AA item 00 length payload is answered as the sensor does, with the battery level for
# item 08 and an empty answer otherwise, as a notification when the client listens.
ANSWER = '''
import dbus
v = bytes(args[0])
if len(v) >= 4 and v[0] == 0xAA and self.props['org.bluez.GattCharacteristic1']['Notifying']:
    payload = bytes([4]) if v[1] == 0x08 else b''
    reply = bytes([0xAA, v[1], 0, 4 + len(payload)]) + payload
    self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', ['org.bluez.GattCharacteristic1',
        {'Value': dbus.Array([dbus.Byte(b) for b in reply], signature='y', variant_level=1)}, []])
'''


def wait_for_end():
    """Until standard input closes."""
    while sys.stdin.readline():
        pass


def main():
    # Modes for the doctor: "no-bluez" (the bus alone), "no-adapter", "adapter-off"; else the sensor.
    mode = sys.argv[1] if len(sys.argv) > 1 else 'sensor'
    DBusTestCase.start_system_bus()
    address = os.environ['DBUS_SYSTEM_BUS_ADDRESS']
    if mode == 'no-bluez':
        print('READY', address, flush=True)
        wait_for_end()
        DBusTestCase.tearDownClass()
        return
    server, root = DBusTestCase.spawn_server_template('bluez5', {}, stdout=subprocess.DEVNULL)
    bus = DBusTestCase.get_dbus(system_bus=True)
    if mode == 'no-adapter':
        print('READY', address, flush=True)
        wait_for_end()
        server.terminate()
        server.wait()
        DBusTestCase.tearDownClass()
        return
    root.AddAdapter('hci0', 'sealora-test')
    if mode == 'adapter-off':
        adapter = bus.get_object('org.bluez', '/org/bluez/hci0')
        adapter.Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(False), dbus_interface=PROPS)
    device = root.AddDevice('hci0', ADDRESS, NAME)
    dev = bus.get_object('org.bluez', device)
    adapter = bus.get_object('org.bluez', '/org/bluez/hci0')
    dev.AddMethod('org.bluez.Device1', 'Connect', '', '', CONNECT, dbus_interface=MOCK)
    dev.AddMethod('org.bluez.Device1', 'Disconnect', '', '', DISCONNECT, dbus_interface=MOCK)

    handle = [0x0a]

    def next_path(parent, kind):
        path = '%s/%s%04x' % (parent, kind, handle[0])
        handle[0] += 1
        return path

    def service(uuid):
        path = next_path(device, 'service')
        root.AddObject(path, 'org.bluez.GattService1', {
            'UUID': dbus.String(uuid, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
            'Device': dbus.ObjectPath(device, variant_level=1),
            'Includes': dbus.Array([], signature='o', variant_level=1),
        }, [], dbus_interface=MOCK)
        return path

    def characteristic(parent, uuid, flags, value=b'', write_code=''):
        path = next_path(parent, 'char')
        methods = [('ReadValue', 'a{sv}', 'ay', READ % CHAR),
                   ('WriteValue', 'aya{sv}', '', write_code or 'pass'),
                   ('StartNotify', '', '', NOTIFY % ('True', 'True')),
                   ('StopNotify', '', '', NOTIFY % ('False', 'False'))]
        root.AddObject(path, CHAR, {
            'UUID': dbus.String(uuid, variant_level=1),
            'Service': dbus.ObjectPath(parent, variant_level=1),
            'Value': dbus.Array([dbus.Byte(b) for b in value], signature='y', variant_level=1),
            'Notifying': dbus.Boolean(False, variant_level=1),
            'Flags': dbus.Array(flags, signature='s', variant_level=1),
        }, methods, dbus_interface=MOCK)
        if 'notify' in flags:  # Qt subscribes through the client configuration descriptor
            desc = next_path(path, 'desc')
            root.AddObject(desc, 'org.bluez.GattDescriptor1', {
                'UUID': dbus.String('00002902' + BASE, variant_level=1),
                'Characteristic': dbus.ObjectPath(path, variant_level=1),
                'Value': dbus.Array([dbus.Byte(0), dbus.Byte(0)], signature='y', variant_level=1),
            }, [('ReadValue', 'a{sv}', 'ay', READ % 'org.bluez.GattDescriptor1'),
                ('WriteValue', 'aya{sv}', '', 'pass')], dbus_interface=MOCK)
        return path

    info = service('0000180a' + BASE)
    for short, text in INFO.items():
        characteristic(info, '0000' + short + BASE, ['read'], text.encode('cp1252'))
    sensor = service(SENSOR)
    pressure = characteristic(sensor, PRESSURE, ['notify'])
    characteristic(sensor, ALERT, ['notify'])
    characteristic(sensor, COMMAND, ['write', 'write-without-response', 'notify'], write_code=ANSWER)
    dev.UpdateProperties('org.bluez.Device1', {
        'UUIDs': dbus.Array(['0000180a' + BASE, SENSOR], signature='s'),
    }, dbus_interface=MOCK)

    print('READY', address, flush=True)
    pressure_obj = bus.get_object('org.bluez', pressure)
    counter = 0
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], 0.05)
        if ready:
            line = sys.stdin.readline()
            if not line:
                break
            if line.strip() == 'state':  # whether BlueZ holds a connection to the sensor
                print('CONNECTED', int(dev.Get('org.bluez.Device1', 'Connected', dbus_interface=PROPS)), flush=True)
            if line.strip() == 'power off':  # the adapter switched off; a client may switch it on again
                adapter.Set('org.bluez.Adapter1', 'Powered', dbus.Boolean(False), dbus_interface=PROPS)
                print('POWERED 0', flush=True)
        # Held back until the client subscribed: Qt takes any change of Value as a notification.
        if pressure_obj.Get(CHAR, 'Notifying', dbus_interface=PROPS):
            value = dbus.Array([dbus.Byte(b) for b in counter.to_bytes(4, 'big')], signature='y', variant_level=1)
            pressure_obj.EmitSignal(PROPS, 'PropertiesChanged', 'sa{sv}as', [
                dbus.String(CHAR), dbus.Dictionary({'Value': value}, signature='sv'), dbus.Array([], signature='s')],
                dbus_interface=MOCK)
            counter += 1
    server.terminate()
    server.wait()
    DBusTestCase.tearDownClass()


if __name__ == '__main__':
    main()
