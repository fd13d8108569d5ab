-- No Bluetooth in the test daemon.
bluez_monitor.enabled = false
