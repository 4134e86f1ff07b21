CREATE PROCEDURE `~MAIN_DATABASE~`.`do_liscreq_~SUFFIX~` (

    -- for str tables
    IN in_uid3            VARCHAR(128),
    IN in_envtype            VARCHAR(32),
    IN in_distro            VARCHAR(64),
    IN in_majordistro        VARCHAR(64),
    IN in_contact            VARCHAR(64),
    IN in_kernel            VARCHAR(64),
    IN in_hostname            VARCHAR(128),

    -- server_config table
    IN in_ipaddr            VARCHAR(16),
    IN in_currentusers        SMALLINT UNSIGNED,
    IN in_total_users       SMALLINT UNSIGNED,
    IN in_suspended_users   SMALLINT UNSIGNED,
    IN in_reserved_users    SMALLINT UNSIGNED,
    IN in_domainless_users  SMALLINT UNSIGNED,
    IN in_currentdomains    SMALLINT UNSIGNED,
    IN in_version_major        SMALLINT UNSIGNED,
    IN in_version_minor        INT UNSIGNED,

    -- fingerprints table
    IN in_uid2_ipaddr        VARCHAR(16),
    IN in_uid2_inodea        INT UNSIGNED,
    IN in_uid2_inodeb        INT UNSIGNED,

    -- requests table
    IN in_liscid            BIGINT UNSIGNED,
    IN in_uid4                INT UNSIGNED,
    IN in_hostnamehits        SMALLINT, -- signed
    IN in_logged_at            DATETIME
)
BEGIN
    --
    -- maybe better to declare our own variables rather than using user variables
    -- DECLARE envtype_id smallint unsigned;

    -- ----------------------------------------------------------------
    -- variables declaration
    -- ----------------------------------------------------------------
    DECLARE ipn int unsigned;
    DECLARE uid2_ipn int unsigned;
    DECLARE need_request tinyint;
    DECLARE last_id bigint unsigned;
    DECLARE last_fingerprint_id bigint unsigned;
    DECLARE last_server_config_id bigint unsigned;
    DECLARE last_hostnamehits tinyint; -- signed

    -- ----------------------------------------------------------------
    -- pre assignment
    -- ----------------------------------------------------------------
    SET ipn      := INET_ATON(in_ipaddr);
    SET uid2_ipn := INET_ATON(in_uid2_ipaddr);

    SET need_request := 1;

    SET last_id                := 0;
    SET last_fingerprint_id        := 0;
    SET last_server_config_id    := 0;
    SET last_hostnamehits        := 0;

    -- ----------------------------------------------------------------
    -- external STR tables
    -- ----------------------------------------------------------------

    CALL get_id_from_strtable_~SUFFIX~("uid3s", in_uid3, @uid3_id);

    CALL get_id_from_strtable_~SUFFIX~("envtypes", in_envtype, @envtype_id);

    CALL get_id_from_strtable_~SUFFIX~("distros", in_distro, @distro_id);

    CALL get_id_from_strtable_~SUFFIX~("majordistros", in_majordistro, @majordistro_id);

    CALL get_id_from_strtable_~SUFFIX~("contacts", in_contact, @contact_id);

    CALL get_id_from_strtable_~SUFFIX~("kernels", in_kernel, @kernel_id);

    CALL get_id_from_strtable_~SUFFIX~("hostnames", in_hostname, @hostname_id);

    -- ---------------------------------------------------------------
    -- server_config table
    -- ---------------------------------------------------------------
    SET @serverconfig_id := NULL;

    -- try to select the value if available
    select id into @serverconfig_id from server_configs where
    -- foreign keys
    hostname_id = @hostname_id
    and contact_id = @contact_id
    and distro_id = @distro_id
    and kernel_id = @kernel_id
    -- attributes
    and ipaddr = ipn
    and currentusers = in_currentusers
    and total_users = in_total_users
    and suspended_users = in_suspended_users
    and reserved_users = in_reserved_users
    and domainless_users = in_domainless_users
    and currentdomains = in_currentdomains
    -- quillon version
    and version_major = in_version_major
    and version_minor = in_version_minor
    limit 1;

    -- insert config when missing
    IF(@serverconfig_id IS NULL) THEN

        insert into server_configs (
        -- foreign keys
        hostname_id, contact_id, distro_id, kernel_id,
        -- attributes
        ipaddr, currentusers,
        total_users, suspended_users, reserved_users, domainless_users,
        currentdomains,
        -- quillon version
        version_major, version_minor
        ) values (
        @hostname_id, @contact_id, @distro_id, @kernel_id,
        ipn, in_currentusers,
        in_total_users, in_suspended_users, in_reserved_users, in_domainless_users,
        in_currentdomains,
        in_version_major, in_version_minor
        ) ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id);
        SET @serverconfig_id = LAST_INSERT_ID();

    END IF;

    -- ---------------------------------------------------------------
    -- fingerprint table
    -- ---------------------------------------------------------------
    SET @fingerprint_id := NULL;

    -- try to select the value if available
    select id into @fingerprint_id from fingerprints where
    -- foreign keys
    majordistro_id = @majordistro_id
    and envtype_id = @envtype_id
    and uid3_id = @uid3_id
    -- attributes
    and uid2_ipaddr = uid2_ipn
    and uid2_inodea = in_uid2_inodea
    and uid2_inodeb = in_uid2_inodeb
    limit 1;

    -- insert fingerprint when missing
    IF(@fingerprint_id IS NULL) THEN

        insert into fingerprints (
        -- foreign keys
        majordistro_id, envtype_id, uid3_id,
        -- attributes
        uid2_ipaddr, uid2_inodea, uid2_inodeb
        ) values (
        @majordistro_id, @envtype_id, @uid3_id,
        uid2_ipn, in_uid2_inodea, in_uid2_inodeb
        ) ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id);
        SET @fingerprint_id = LAST_INSERT_ID();

    END IF;

    -- ---------------------------------------------------------------
    -- request table
    -- ---------------------------------------------------------------

    -- get last request row for that license

    select
    id, fingerprint_id, serverconfig_id, hostnamehits
    into
        last_id, last_fingerprint_id, last_server_config_id, last_hostnamehits
    from requests
    where liscid = in_liscid
    -- note: we use the `id` instead of `logged_at` timestamp to get the most recent entry
    order by id desc
    limit 1;

    -- check if we the last row match our current settings
    --        no insert when all three match (can probably only check the two signatures)
    --        but good to also check if hnh change outside of our vision
    IF(
    last_fingerprint_id = @fingerprint_id
    AND last_server_config_id = @serverconfig_id
    AND last_hostnamehits = in_hostnamehits
    ) THEN
    SET need_request := 0;

    -- bump the last time and counter
    update requests
    set last_seen = in_logged_at, request_counter = request_counter + 1
    where id = last_id limit 1;

    END IF;

    -- insert request row if needed
    IF(need_request = 1) THEN
    -- need to insert the raw

        insert into requests (
        liscid,
        -- foreign keys
        fingerprint_id, serverconfig_id,
        -- attributes
        uid4, hostnamehits, first_seen, last_seen, request_counter
        ) values (
        in_liscid,
        @fingerprint_id, @serverconfig_id,
        in_uid4, in_hostnamehits, in_logged_at, in_logged_at, 1
        );

     END IF;

END
