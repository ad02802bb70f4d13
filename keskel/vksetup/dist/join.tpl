-Subject: Welcome to the %%list-name%% list

Welcome to the list.

You are now a member.  To leave the list, send a message whose first
line reads "leave" to the list's request address.
