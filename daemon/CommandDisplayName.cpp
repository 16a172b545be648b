#include "daemon/CommandDispatcher.h"

#include <array>

namespace
{
// Indexed by command code; the texts are what the console shows and the log
// has always written, misspellings included.
constexpr std::array<const char*, 365> DisplayNames = {
    "Idle",                                                             // 0
    "Get computer details",                                             // 1
    "Get services",                                                     // 2
    "Start service",                                                    // 3
    "Stop service",                                                     // 4
    "Pause service",                                                    // 5
    "Shutdown",                                                         // 6
    "Restart",                                                          // 7
    "Logoff",                                                           // 8
    "Get hard drives",                                                  // 9
    "Get logged in users",                                              // 10
    "Get processes",                                                    // 11
    "Kill process",                                                     // 12
    "Suspend",                                                          // 13
    "Hibernate",                                                        // 14
    "Power off",                                                        // 15
    "Get scheduled tasks",                                              // 16
    "Run scheduled task",                                               // 17
    "Stop scheduled task",                                              // 18
    "Logoff user",                                                      // 19
    "Get network status",                                               // 20
    "Stop monitoring service",                                          // 21
    "Disable monitoring service",                                       // 22
    "Run command",                                                      // 23
    "Get command prompt state",                                         // 24
    "Stop command prompt",                                              // 25
    "Restart service",                                                  // 26
    "Send wake on lan",                                                 // 27
    "Get event log",                                                    // 28
    "Update agent software",                                            // 29
    "Stop command",                                                     // 30
    "Lock",                                                             // 31
    "Get even log sources",                                             // 32
    "Get event log items",                                              // 33
    "Set service startup type",                                         // 34
    "Get hardware info",                                                // 35
    "Change password",                                                  // 36
    "Get CPU history",                                                  // 37
    "Get memory history",                                               // 38
    "Get network history",                                              // 39
    "Get temperature history",                                          // 40
    "Get fan history",                                                  // 41
    "Check for agent updates",                                          // 42
    "Stop notification",                                                // 43
    "Resume notification",                                              // 44
    "Get ping history",                                                 // 45
    "Get ports status",                                                 // 46
    "Get IIS details",                                                  // 47
    "Get IIS web sites",                                                // 48
    "Get IIS application pools",                                        // 49
    "Stop IIS web site",                                                // 50
    "Start IIS web site",                                               // 51
    "Stop IIS application pool",                                        // 52
    "Start IIS application pool",                                       // 53
    "Recycle IIS application pool",                                     // 54
    "Resume all notifications",                                         // 55
    "Restart IIS web site",                                             // 56
    "Get Active Directory details",                                     // 57
    "Get Active Directory locked users",                                // 58
    "Search Active Directory users",                                    // 59
    "Disable Active Directory user",                                    // 60
    "Enable Active Directory user",                                     // 61
    "Unlock Active Directory user",                                     // 62
    "Reset Active Directory user password",                             // 63
    "Get Active Directory user",                                        // 64
    "Get Active Directory group",                                       // 65
    "Seach Active Directory groups",                                    // 66
    "Reload configuration",                                             // 67
    "Get configuration",                                                // 68
    "Get computer information",                                         // 69
    "Send message to logged in user",                                   // 70
    "Send message to all logged in users",                              // 71
    "Change computer unique identifier",                                // 72
    "Logoff all users",                                                 // 73
    "Get Active Directory user groups",                                 // 74
    "Remove Active Directory user from group",                          // 75
    "Add Active Directory user to group",                               // 76
    "Set Active Directory user default group",                          // 77
    "Get folder content",                                               // 78
    "Get file content",                                                 // 79
    "Email file",                                                       // 80
    "Email folder",                                                     // 81
    "Copy file",                                                        // 82
    "Copy folder",                                                      // 83
    "Move file",                                                        // 84
    "Move folder",                                                      // 85
    "Delete file",                                                      // 86
    "Delete folder",                                                    // 87
    "Update server info",                                               // 88
    "Get Windows updates status",                                       // 89
    "Check for Windows updates",                                        // 90
    "Install Windows updates",                                          // 91
    "Get Exchange info",                                                // 92
    "Search Exchange mailboxes",                                        // 93
    "Get Exchange mailbox statistics",                                  // 94
    "Test Exchange mailbox MAPI conectivity",                           // 95
    "Hide Exchange mailbox from GAL",                                   // 96
    "Show Exchange mailbox in HAL",                                     // 97
    "Get Exchange mailbox",                                             // 98
    "Get Exchange queues",                                              // 99
    "Get Exchange queue",                                               // 100
    "Get Exchange server health",                                       // 101
    "Get Exchange mailbox protocols",                                   // 102
    "Enable Exchange mailbox protocol",                                 // 103
    "Disable Exchange mailbox protocol",                                // 104
    "Get Exchange server queues",                                       // 105
    "Suspend Exchange queue",                                           // 106
    "Retry Exchange queue",                                             // 107
    "Resume Exchange queue",                                            // 108
    "Get performance counters categories",                              // 109
    "Get performanca counters category",                                // 110
    "Get installed applications",                                       // 111
    "Get installed application details",                                // 112
    "Get virtual server",                                               // 113
    "Get virtual machine",                                              // 114
    "Execute virtual machine command",                                  // 115
    "Check and install Windows updates",                                // 116
    "Check and install Windows updates and restart computer if needed", // 117
    "Get screens",                                                      // 118
    "Get screen details",                                               // 119
    "Email screen",                                                     // 120
    "Get printers",                                                     // 121
    "Get printer details",                                              // 122
    "Delete all printer jobs",                                          // 123
    "Delete printer job",                                               // 124
    "Pause all printer jobs",                                           // 125
    "Pause printer job",                                                // 126
    "Resume all printer jobs",                                          // 127
    "Resume printer job",                                               // 128
    "Set printer as default printer",                                   // 129
    "Print test page",                                                  // 130
    "Get VMware topology",                                              // 131
    "Get VMware datacenter details",                                    // 132
    "Get VMware cluster details",                                       // 133
    "Get VMware host details",                                          // 134
    "Get VMware virtual machine details",                               // 135
    "Execute VMware host command",                                      // 136
    "Execute VMware virtual machine command",                           // 137
    "Search VMware",                                                    // 138
    "Erase service settings",                                           // 139
    "Plugin command",                                                   // 140
    "Enter maintenance mode",                                           // 141
    "Exit maintenance mode",                                            // 142
    "Get webcam",                                                       // 143
    "Plugin page command",                                              // 144
    "Get plugin page",                                                  // 145
    "Get SQL Server info",                                              // 146
    "Get SQL Server databases",                                         // 147
    "Get SQL Server database tables",                                   // 148
    "Get SQL Server log",                                               // 149
    "Run SQL query",                                                    // 150
    "Get SQL Server agent info",                                        // 151
    "Get SQL Server agent job info",                                    // 152
    "Run SQL Server agent job",                                         // 153
    "Get SQL Server agent log",                                         // 154
    "Get SQL SErver agent job history",                                 // 155
    "Stop SQL Server agent job",                                        // 156
    "Browse SQL Server table",                                          // 157
    "Get SQL Server query bookmarks",                                   // 158
    "Add SQL Server query bookmark",                                    // 159
    "Delete SQL Server query bookmark",                                 // 160
    "Replace device identifier",                                        // 161
    "Get all statistics",                                               // 162
    "Get VMware virtual machine snapshots",                             // 163
    "Create VMware virtual machine snapshot",                           // 164
    "Plugin input text",                                                // 165
    "Plugin input number",                                              // 166
    "Plugin input date",                                                // 167
    "Plugin input time",                                                // 168
    "Plugin input date and time",                                       // 169
    "Plugin input picklist",                                            // 170
    "Delete VMware virtual machine snapshot",                           // 171
    "Revert VMware virtual machine snapshot",                           // 172
    "Reload group policy",                                              // 173
    "Uninstall application",                                            // 174
    "Run PowerShell command",                                           // 175
    "Get PowerShell state",                                             // 176
    "Stop PowerShell",                                                  // 177
    "Get user chat sessions",                                           // 178
    "Get user chat",                                                    // 179
    "Send user chat message",                                           // 180
    "Stop user chat",                                                   // 181
    "Block notifications",                                              // 182
    "Allow notifications",                                              // 183
    "Get ping responses",                                               // 184
    "Get ping response history",                                        // 185
    "Get performance counter history",                                  // 186
    "Get hardware history",                                             // 187
    "Get file tail",                                                    // 188
    "Get certificates",                                                 // 189
    "Get XenServer hosts",                                              // 190
    "Get XenServer host details",                                       // 191
    "Get XenServer virtual machines",                                   // 192
    "Get XenServer virtual machine details",                            // 193
    "Execute XenServer host command",                                   // 194
    "Execute XenServer virtual machine command",                        // 195
    "Get XenServer virtual machine snapshots",                          // 196
    "Create XenServer virtual machine snapshot",                        // 197
    "Revert to XenServer virtual machine snapshot",                     // 198
    "Get Urls",                                                         // 199
    "Start Remote Desktop session",                                     // 200
    "Stop Remote Desktop session",                                      // 201
    "Restart Remote Desktop session",                                   // 202
    "Get Remote Desktop sessions",                                      // 203
    "Get Azure subscriptions",                                          // 204
    "Get Azure subscription overview",                                  // 205
    "Get Azure subscription details",                                   // 206
    "Get Azure virtual machine instances",                              // 207
    "Get Azure virtual machine instance details",                       // 208
    "Execute Azure virtual machine instance command",                   // 209
    "Get Amazon regions",                                               // 210
    "Get Amazon overview",                                              // 211
    "Get Amazon virtual machine instances",                             // 212
    "Get Amazon virtual machine instance details",                      // 213
    "Execute Amazon virtual machine instance command",                  // 214
    "Get Amazon alarms",                                                // 215
    "Get Amazon alarm details",                                         // 216
    "Get Url response time history",                                    // 217
    "Get SNMP agents",                                                  // 218
    "Get SNMP agent variables",                                         // 219
    "Get Security",                                                     // 220
    "Get Windows Server Backup Overview",                               // 221
    "Enable Windows Firewall",                                          // 222
    "Disable Windows Firewall",                                         // 223
    "Get Windows Server Backup Job History",                            // 224
    "Start Windows Server Backup",                                      // 225
    "Hide Windows Update",                                              // 226
    "Get Assets",                                                       // 227
    "Get VMWare Events",                                                // 228
    "Get VMWare Alarms",                                                // 229
    "Acknowledge VMWare Alarms",                                        // 230
    "Get VMWare Snapshoot Details",                                     // 231
    "Get SCOM overview",                                                // 232
    "Get SCOM alerts",                                                  // 233
    "Close SCOM alert",                                                 // 234
    "Search SCOM",                                                      // 235
    "Get SCOM monitored object details",                                // 236
    "Get SCOM monitored object favorites",                              // 237
    "Execute SCOM monitored object action",                             // 238
    "Schedule SCOM maintenance mode",                                   // 239
    "Get SCOM monitored object tasks",                                  // 240
    "Get SCOM monitored object task details",                           // 241
    "Get SCOM monitored object tasks",                                  // 242
    "Get SCOM monitored object task results",                           // 243
    "Get SCOM monitored object task result details",                    // 244
    "Execute SCOM monitored object task result command",                // 245
    "Search SCOM monitored object tasks",                               // 246
    "Get SCOM latest monitored object task result details",             // 247
    "Execute Active Directory User Command",                            // 248
    "Set Active Directory Account Expiration Date",                     // 249
    "Get Virtual Machine Replication Statuses",                         // 250
    "Execute Virtual Machine Replication Command",                      // 251
    "Get Exchange Databases",                                           // 252
    "Get Exchange Database",                                            // 253
    "Get Exchange Replication Health",                                  // 254
    "Execute Exchange Database Command",                                // 255
    "Get Exchange Server Transport Limits",                             // 256
    "Execute Exchange Server Transport Limit Command",                  // 257
    "Get Exchange Receive Connector",                                   // 258
    "Get Exchange Receive Connectors",                                  // 259
    "Execute Exchange Receive Connector Command",                       // 260
    "Get Exchange Send Connectors",                                     // 261
    "Get Exchange Send Connector",                                      // 262
    "Execute Exchange Send Connector Command",                          // 263
    "Get ERA Overview",                                                 // 264
    "Get ERA License Info",                                             // 265
    "Get ERA Clients",                                                  // 266
    "Get ERA Client Details",                                           // 267
    "Execute ERA Client Task",                                          // 268
    "Get ERA Client Scans",                                             // 269
    "Get ERA Client Scan Details",                                      // 270
    "Login",                                                            // 271
    "Get StorageCraft Overview",                                        // 272
    "Get StorageCraft Backup Jobs",                                     // 273
    "Get StorageCraft Backup Job Details",                              // 274
    "Get StorageCraft Backup History",                                  // 275
    "Execute StorageCraft Backup Job Command",                          // 276
    "Get StorageCraft License",                                         // 277
    "Get WSUS Overview",                                                // 278
    "Get WSUS Synchronization Info",                                    // 279
    "Execute WSUS Synchronization Command",                             // 280
    "Get WSUS Synchronization History Items",                           // 281
    "Get WSUS Synchronization History Item Details",                    // 282
    "Get WSUS Computers",                                               // 283
    "Get WSUS Search Computers Result",                                 // 284
    "Get WSUS Computer Details",                                        // 285
    "Get WSUS Updates",                                                 // 286
    "Get WSUS Search Updates Result",                                   // 287
    "Get WSUS Update Details",                                          // 288
    "Get WSUS Computer Groups",                                         // 289
    "Execute WSUS Approve Update Command",                              // 290
    "Execute WSUS Decline Update Command",                              // 291
    "Execute WSUS Approve Updates Command",                             // 292
    "Get Reports Statistics",                                           // 293
    "Execute Automation Task",                                          // 294
    "Stop Automation Task",                                             // 295
    "Get Running Automation tasks",                                     // 296
    "Get Automation running ad-hoc scripts",                            // 297
    "Get Automation ad-hoc execution result",                           // 298
    "Stop Automation ad-hoc execution",                                 // 299
    "Execute Automation ad-hoc script",                                 // 300
    "Execute Addon command",                                            // 301
    "Get Addon Status",                                                 // 302
    "Start discovery",                                                  // 303
    "Stop discovery",                                                   // 304
    "Get discovered systems",                                           // 305
    "Set as discovery probe",                                           // 306
    "Unset discovery probe",                                            // 307
    "Get discovery probe status",                                       // 308
    "Get discovery probe status details",                               // 309
    "Start deployment",                                                 // 310
    "Stop deployment",                                                  // 311
    "Get discovery probe settings",                                     // 312
    "Update discovery probe settings",                                  // 313
    "Update support info details",                                      // 314
    "Change token",                                                     // 315
    "Change group",                                                     // 316
    "Get RD pool score",                                                // 317
    "Run trackable command",                                            // 318
    "Get trackable command status",                                     // 319
    "Reload network devices",                                           // 320
    "Get network monitoring probe status details",                      // 321
    "Get terminal data",                                                // 322
    "Execute terminal command",                                         // 323
    "Start networks discovery",                                         // 324
    "Stop networks discovery",                                          // 325
    "Get network monitoring probe status",                              // 326
    "Send unexpected event",                                            // 327
    "Get all services",                                                 // 328
    "Update server features",                                           // 329
    "Get all performance counter categories",                           // 330
    "Get performance counter instances",                                // 331
    "Get performance counters",                                         // 332
    "Get system fields",                                                // 333
    "Start RC command",                                                 // 334
    "Get SNMP variables for notification",                              // 335
    "Reload custom communication data",                                 // 336
    "Workflow run ssh command",                                         // 337
    "Install Kelvo Backup agent",                                       // 338
    "Get URL",                                                          // 339
    "Execute file",                                                     // 340
    "Close application",                                                // 341
    "Execute shell",                                                    // 342
    "Erase",                                                            // 343
    "Enable lost mode",                                                 // 344
    "Disable lost mode",                                                // 345
    "Play lost mode sound",                                             // 346
    "Virtualization command",                                           // 347
    "Virtualization query",                                             // 348
    "Write file",                                                       // 349
    "WF Set registry",                                                  // 350
    "WF Delete registry",                                               // 351
    "WF Unzip file",                                                    // 352
    "WF Delete file",                                                   // 353
    "WF Execute powershell",                                            // 354
    "WF Get variable",                                                  // 355
    "EMM restart",                                                      // 356
    "EMM shutdown",                                                     // 357
    "EMM install Agent",                                                // 358
    "EMM Agent installed",                                              // 359
    "Enable diagnostic logging",                                        // 360
    "Disable diagnostic logging",                                       // 361
    "Get diagnostic logs package",                                      // 362
    "Change device name",                                               // 363
    "Get all eventlog sources",                                         // 364
};
} // namespace

std::string CommandDisplayName(std::int32_t code)
{
    if (code < 0 || code >= static_cast<std::int32_t>(DisplayNames.size()))
        return std::to_string(code);
    return DisplayNames[static_cast<std::size_t>(code)];
}
